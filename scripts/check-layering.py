#!/usr/bin/env python3
"""Fails when an include crosses the layering: deliverable -> Shared -> Platform.

Platform includes nothing of ours outside Platform; Shared includes only Shared and
Platform; a deliverable folder includes only itself, Shared and Platform. OS and socket
headers stay inside Platform, apart from a program's main.cpp. tests/ and bench/ are not
layered and may include anything.

Inside the setup application (App/) the rooms keep apart too: a tab (App/Tabs/<name>/) includes
no other tab, only what the tabs share in App/Tabs/Kit; provisioning (App/Provisioning/)
includes neither the window (App/Window/) nor the tabs; the headless role (App/Headless/)
includes no Qt header and nothing of the window or the tabs, since it runs without a display.

Usage: check-layering.py [ROOT]   (ROOT defaults to the repository holding this script)
"""

import os
import re
import sys
from pathlib import Path

DELIVERABLES = ("Hook", "ProxyExtension", "PolicyDaemon", "App", "Extension", "FlowUploader",
                "CoworkWatcher", "BrowserBridge")
LAYERED = ("Platform", "Shared") + DELIVERABLES
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")

OS_HEADER_FOLDERS = ("sys/", "arpa/", "netinet/", "net/", "linux/", "asm/", "netpacket/", "bits/")
OS_HEADERS = {
    "unistd.h", "fcntl.h", "netdb.h", "poll.h", "signal.h", "dirent.h", "pwd.h", "grp.h",
    "ifaddrs.h", "spawn.h", "termios.h", "dlfcn.h", "sched.h", "pthread.h", "semaphore.h",
    "syslog.h", "resolv.h", "mqueue.h", "glob.h", "wordexp.h", "execinfo.h", "mntent.h",
    "shadow.h", "utime.h", "ftw.h", "pty.h", "utmp.h", "utmpx.h",
}

RULES = {
    "Platform": "Platform includes nothing of ours outside Platform",
    "Shared": "Shared includes only Shared and Platform",
}
DELIVERABLE_RULE = "a deliverable includes only itself, Shared and Platform"
OS_RULE = "OS and socket headers belong in Platform (or a program's main.cpp)"

TABS = ("App", "Tabs")
TAB_KIT = "Kit"
WINDOW_ROOMS = (("App", "Window"), TABS)
TAB_RULE = "a tab includes no other tab, only App/Tabs/Kit"
PROVISIONING_RULE = "provisioning includes neither the window nor the tabs"
HEADLESS_RULE = "headless includes no Qt: no <Q...> header, nothing of the window or the tabs"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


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


def app_room_rule(source_parts, kind, name, target):
    """The rule of the setup application's rooms an include breaks, or None."""
    if under(source_parts, TABS) and under(target, TABS) and len(source_parts) > 3 and len(target) > 3:
        if target[2] not in (source_parts[2], TAB_KIT):
            return TAB_RULE
    in_window = any(under(target, room) for room in WINDOW_ROOMS)
    if under(source_parts, ("App", "Provisioning")) and in_window:
        return PROVISIONING_RULE
    if under(source_parts, ("App", "Headless")) and (in_window or (kind == "<" and name.startswith("Q"))):
        return HEADLESS_RULE
    return None


def is_os_header(name):
    return name in OS_HEADERS or name.startswith(OS_HEADER_FOLDERS)


def check_file(root, source, folder):
    problems = []
    source_parts = source.relative_to(root).parts
    relative = source.relative_to(root).as_posix()
    rule = RULES.get(folder, DELIVERABLE_RULE)
    allowed = allowed_folders(folder)
    with open(source, encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.groups()
            shown = f"<{name}>" if kind == "<" else f'"{name}"'
            target = included_path(root, source, kind, name)
            if target is not None and target[0] not in allowed:
                problems.append(f"{relative}:{number}: includes {shown}: {rule}")
            elif folder == "App" and (room_rule := app_room_rule(source_parts, kind, name, target)):
                problems.append(f"{relative}:{number}: includes {shown}: {room_rule}")
            elif target is None and folder != "Platform" and source.name != "main.cpp" and is_os_header(name):
                problems.append(f"{relative}:{number}: includes {shown}: {OS_RULE}")
    return problems


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent).resolve()
    problems = []
    for folder in LAYERED:
        base = root / folder
        if not base.is_dir():
            continue
        for directory, _, names in sorted(os.walk(base)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    problems += check_file(root, Path(directory) / name, folder)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
