#!/usr/bin/env python3
"""Fails when an include crosses the layering: deliverable -> Shared -> Platform.

Platform includes nothing of ours outside Platform; Shared includes only Shared and
Platform; a deliverable folder includes only itself, Shared and Platform. OS and socket
headers stay inside Platform, apart from a program's main.cpp. Qt (any <Q...> or <q...> header
but the standard <queue>, and anything of Platform/Qt) stays in Platform/Qt and in the setup
application's window, theme and tabs. tests/ and bench/ are not layered and may include anything.
Every file of a layered folder is read, whatever its name ends in (an .inl, .hh or .ipp file is
included like a header), as the compiler reads it: a byte-order mark at the start skipped, spliced
lines joined before anything else (so a splice inside a comment marker or a header name counts
too), comments dropped and `%:` taken for `#`. #include_next counts as an include, and an include
that names a macro instead of a header, or #import, is refused there, since no check could follow
it.

Inside the setup application (App/) the rooms keep apart too: a tab (App/Tabs/<name>/) includes
no other tab, only what the tabs share in App/Tabs/Kit; the kit includes nothing of the window
(App/Window/); the headless rooms (App/Common, SignIn, Provisioning and Headless), which the
role without a display runs on, include no Qt and, of the application, only each other.

Inside the hook (Hook/) every file but main.cpp lives in a room, and each room includes only itself
and the rooms below it, never a room above it nor a sibling: the entry sits above the handlers and
the adapters, which meet only in what lies below both (the event record and the outcome, in
Hook/Events), so an adapter hands its event to the router and never reaches a handler; the handlers
sit above transcript accounting, the guard and the control-plane client, transcript accounting
above the session stores, and the events room, the guard, the session stores and the control-plane
client include nothing else of the hook.

Usage: check-layering.py [ROOT]   (ROOT defaults to the repository holding this script)
"""

import bisect
import os
import re
import sys
from pathlib import Path

DELIVERABLES = ("Hook", "ProxyExtension", "PolicyDaemon", "App", "Extension", "FlowUploader",
                "CoworkWatcher", "BrowserBridge")
LAYERED = ("Platform", "Shared") + DELIVERABLES

OS_HEADER_FOLDERS = ("sys/", "arpa/", "netinet/", "net/", "linux/", "asm/", "netpacket/", "bits/")
OS_HEADERS = {
    "unistd.h", "fcntl.h", "netdb.h", "poll.h", "signal.h", "dirent.h", "pwd.h", "grp.h",
    "ifaddrs.h", "spawn.h", "termios.h", "dlfcn.h", "sched.h", "pthread.h", "semaphore.h",
    "syslog.h", "resolv.h", "mqueue.h", "glob.h", "wordexp.h", "execinfo.h", "mntent.h",
    "shadow.h", "utime.h", "ftw.h", "pty.h", "utmp.h", "utmpx.h",
}
# Qt's headers are <QWidget>, <QtCore/qstring.h>, <qwidget.h>...; the one standard header that
# also begins with a q is not Qt.
STANDARD_Q_HEADERS = {"queue"}

RULES = {
    "Platform": "Platform includes nothing of ours outside Platform",
    "Shared": "Shared includes only Shared and Platform",
}
DELIVERABLE_RULE = "a deliverable includes only itself, Shared and Platform"
OS_RULE = "OS and socket headers belong in Platform (or a program's main.cpp)"
QT_RULE = "Qt stays in Platform/Qt and the setup application's window, theme and tabs"
QT_HOMES = (("Platform", "Qt"), ("App", "Window"), ("App", "Theme"), ("App", "Tabs"))

TABS = ("App", "Tabs")
TAB_KIT = "Kit"
TAB_RULE = "a tab includes no other tab, only App/Tabs/Kit"
KIT_RULE = "the tabs' kit includes nothing of the window"
HEADLESS_ROOMS = ("Common", "SignIn", "Provisioning", "Headless")
HEADLESS_RULE = ("headless code (App/Common, SignIn, Provisioning, Headless) includes no Qt and, "
                 "of the application, only headless code")

# The rooms each room of the hook sits right above, and the rule it keeps. A room includes, of the
# hook, only itself and the rooms below it, however many steps down.
HOOK_ROOMS = {
    "Entry": (("Adapters", "Handlers"), "the entry includes, of the hook, only the rooms below it"),
    "Handlers": (("Events", "Transcripts", "Guard", "ControlPlane"),
                 "a handler includes neither the entry nor an adapter: the router calls it, and events reach it "
                 "only through the router"),
    "Adapters": (("Events",), "an adapter includes, of the hook, only the event record and the outcome in "
                              "Hook/Events: it hands its event to the router and never reaches a handler"),
    "Events": ((), "the event record and the outcome include nothing else of the hook"),
    "Transcripts": (("Sessions",), "transcript accounting includes, of the hook, only the session stores"),
    "Guard": ((), "the guard settings and rule evaluator include nothing else of the hook"),
    "Sessions": ((), "the session stores include nothing else of the hook"),
    "ControlPlane": ((), "the control-plane client includes nothing else of the hook"),
}
HOOK_PLACE_RULE = (f"the hook's code lives in its rooms ({', '.join(sorted(HOOK_ROOMS))}); "
                   "only main.cpp stays at the top")

# Directives are matched on the lines the compiler sees: comments gone, spliced lines joined, and
# `%:` the digraph of `#`.
# A line splice: gcc and clang also take blanks between the backslash and the end of the line.
SPLICE = re.compile(r"\\[ \t\f\v]*\n")
DIRECTIVE = r'^\s*(?:#|%:)\s*'
INCLUDE = re.compile(DIRECTIVE + r'include(?:_next)?\s*([<"])([^>"]+)[>"]')
# Any other include directive: one that names its header through a macro.
MACRO_INCLUDE = re.compile(DIRECTIVE + r'include(?:_next)?\b')
MACRO_RULE = "an include names its header, never a macro, so the layering can be checked"
IMPORT = re.compile(DIRECTIVE + r'import\b')
IMPORT_RULE = "#import is no C++ directive: an include says #include, so the layering can be checked"
RAW_STRING_PREFIX = re.compile(r'(?:^|[^A-Za-z0-9_])(?:u8|u|U|L)?R$')


def allowed_folders(folder):
    if folder == "Platform":
        return {"Platform"}
    if folder == "Shared":
        return {"Shared", "Platform"}
    return {folder, "Shared", "Platform"}


def included_path(root, source, kind, name):
    """The path inside the repository an include names, or None when it is not ours."""
    candidate = None
    if kind == '"':
        beside = (source.parent / name).resolve()
        if beside.is_file():
            candidate = beside
    if candidate is None:
        candidate = (root / name).resolve()
    try:
        parts = candidate.relative_to(root).parts
    except ValueError:
        return None
    if parts and (parts[0] in LAYERED or (root / parts[0]).is_dir()):
        return parts
    return None


def under(parts, room):
    return parts is not None and len(parts) > len(room) and parts[: len(room)] == room


def is_qt(name, target):
    if target is not None:
        return under(target, ("Platform", "Qt"))
    return name[:1] in ("q", "Q") and name not in STANDARD_Q_HEADERS


def app_room_rule(source_parts, name, target):
    """The rule of the setup application's rooms an include breaks, or None."""
    if under(source_parts, TABS) and under(target, TABS) and len(source_parts) > 3 and len(target) > 3:
        if target[2] not in (source_parts[2], TAB_KIT):
            return TAB_RULE
    if under(source_parts, TABS + (TAB_KIT,)) and under(target, ("App", "Window")):
        return KIT_RULE
    if len(source_parts) > 2 and source_parts[1] in HEADLESS_ROOMS:
        outside = target is not None and target[0] == "App" and not (len(target) > 2 and target[1] in HEADLESS_ROOMS)
        if outside or is_qt(name, target):
            return HEADLESS_RULE
    return None


def rooms_below(room):
    """Every room of the hook below `room`, however many steps down."""
    below = set()
    waiting = list(HOOK_ROOMS[room][0])
    while waiting:
        lower = waiting.pop()
        if lower not in below:
            below.add(lower)
            waiting += HOOK_ROOMS[lower][0]
    return below


def hook_room_rule(source_parts, target):
    """The rule of the hook's rooms an include breaks, or None."""
    if len(source_parts) < 3 or not under(target, ("Hook",)) or source_parts[1] not in HOOK_ROOMS:
        return None
    source_room = source_parts[1]
    room = target[1] if len(target) > 2 else None
    if room == source_room or room in rooms_below(source_room):
        return None
    return HOOK_ROOMS[source_room][1]


def is_os_header(name):
    return name in OS_HEADERS or name.startswith(OS_HEADER_FOLDERS)


def include_rule(source, source_parts, folder, kind, name, target):
    """The rule an include breaks, or None."""
    if target is not None and target[0] not in allowed_folders(folder):
        return RULES.get(folder, DELIVERABLE_RULE)
    if folder == "App" and (rule := app_room_rule(source_parts, name, target)):
        return rule
    if folder == "Hook" and (rule := hook_room_rule(source_parts, target)):
        return rule
    if is_qt(name, target) and not any(under(source_parts, home) for home in QT_HOMES):
        return QT_RULE
    if target is None and folder != "Platform" and source.name != "main.cpp" and is_os_header(name):
        return OS_RULE
    return None


def check_file(root, source, folder):
    problems = []
    source_parts = source.relative_to(root).parts
    relative = source.relative_to(root).as_posix()
    if folder == "Hook" and source_parts != ("Hook", "main.cpp") and (
            len(source_parts) < 3 or source_parts[1] not in HOOK_ROOMS):
        problems.append(f"{relative}: {HOOK_PLACE_RULE}")
    for number, line in logical_lines(read_source(source)):
        match = INCLUDE.match(line)
        if not match:
            if IMPORT.match(line):
                problems.append(f"{relative}:{number}: {line.strip()}: {IMPORT_RULE}")
            elif MACRO_INCLUDE.match(line):
                problems.append(f"{relative}:{number}: {line.strip()}: {MACRO_RULE}")
            continue
        kind, name = match.groups()
        target = included_path(root, source, kind, name)
        if rule := include_rule(source, source_parts, folder, kind, name, target):
            shown = f"<{name}>" if kind == "<" else f'"{name}"'
            problems.append(f"{relative}:{number}: includes {shown}: {rule}")
    return problems


def read_source(path):
    """The file's text as the compiler takes it: UTF-8, a byte-order mark at the start skipped
    (gcc and clang skip it without a word), and each line ending, LF, CRLF or CR, one newline."""
    with open(path, encoding="utf-8-sig", errors="replace") as file:
        return file.read()


def without_splices(text):
    """The text with its line splices removed, as the compiler's second step does before it looks
    for comments or tokens, and the positions in that text where a splice was."""
    pieces, splices = [], []
    kept = removed = 0
    for splice in SPLICE.finditer(text):
        pieces.append(text[kept:splice.start()])
        splices.append(splice.start() - removed)
        removed += splice.end() - splice.start()
        kept = splice.end()
    pieces.append(text[kept:])
    return "".join(pieces), splices


def logical_lines(text):
    """The source's lines as the preprocessor reads them, each with the number of the line it
    begins on: a backslash-newline joins two lines, and a comment is one space, so a comment
    that spans lines joins them too. String and character literals are kept whole, so a comment
    marker inside one starts nothing; a line that begins inside a raw string is no directive and
    is left out."""
    text, splices = without_splices(text)
    counted = newlines = 0

    def line_at(position):
        """The source line of a position in the spliced text; asked in increasing order."""
        nonlocal counted, newlines
        newlines += text.count("\n", counted, position)
        counted = position
        return 1 + newlines + bisect.bisect_right(splices, position)

    lines = []
    current = []
    start = 1
    inside_literal = False
    i, end = 0, len(text)
    while i < end:
        c = text[i]
        if c == "\n":
            if not inside_literal:
                lines.append((start, "".join(current)))
            current, inside_literal = [], False
            i += 1
            start = line_at(i)
        elif text.startswith("/*", i):
            close = text.find("*/", i + 2)
            i = end if close < 0 else close + 2
            current.append(" ")
        elif text.startswith("//", i):
            close = text.find("\n", i)
            i = end if close < 0 else close
            current.append(" ")
        elif c == '"' and RAW_STRING_PREFIX.search("".join(current[-3:])):
            opening = text.find("(", i)
            delimiter = text[i + 1:opening] if opening >= 0 else ""
            close = text.find(")" + delimiter + '"', i)
            close = end if opening < 0 or close < 0 else close + len(delimiter) + 2
            literal = text[i:close]
            if "\n" in literal:
                # The rest of the line that begins in the literal is no directive either.
                if not inside_literal:
                    lines.append((start, "".join(current)))
                current, inside_literal = [], True
            current.append(literal.rsplit("\n", 1)[-1])
            i = close
        elif c in "\"'" and not (c == "'" and current and current[-1][-1:].isalnum()):
            j = i + 1
            while j < end and text[j] not in (c, "\n"):
                j += 2 if text[j] == "\\" and text[j + 1:j + 2] != "\n" else 1
            j = min(j + 1, end) if j < end and text[j] == c else j
            current.append(text[i:j])
            i = j
        else:
            current.append(c)
            i += 1
    if current and not inside_literal:
        lines.append((start, "".join(current)))
    return lines


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent).resolve()
    problems = []
    for folder in LAYERED:
        base = root / folder
        if not base.is_dir():
            continue
        for directory, _, names in sorted(os.walk(base)):
            for name in sorted(names):
                problems += check_file(root, Path(directory) / name, folder)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
