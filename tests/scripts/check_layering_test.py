#!/usr/bin/env python3
"""Runs the layering check on small temporary trees and on a copy of the repository: a clean
tree passes, and each planted wrong include fails with a line naming the file and the rule it
breaks."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
CHECK = REPOSITORY / "scripts" / "check-layering.py"
LAYERED = ("Platform", "Shared", "Hook", "ProxyExtension", "PolicyDaemon", "App", "Extension", "FlowUploader",
           "CoworkWatcher", "BrowserBridge")

# A tree that keeps every rule: each layer includes its own and lower layers, OS headers stay
# in Platform and in a program's main.cpp, tests include anything.
CLEAN = {
    "Platform/Network/Socket.h": "#include <sys/socket.h>\n#include <vector>\n",
    "Platform/Network/Socket.cpp": '#include "Platform/Network/Socket.h"\n#include <unistd.h>\n',
    "Platform/Log/Store.cpp": "#include <queue>\n",
    "Platform/Qt/RunLoop.h": '#include <QObject>\n#include <qtimer.h>\n#include "Platform/Log/Store.cpp"\n',
    "Shared/Log.h": '#include "Platform/Network/Socket.h"\n#include <string>\n',
    "ProxyExtension/CA/Device.cpp": '#include "Platform/Network/Socket.h"\n#include "Shared/Log.h"\n',
    "tests/Hook/StoreTest.cpp": '#include "ProxyExtension/CA/Device.cpp"\n#include <sys/wait.h>\n#include <QWidget>\n',
    # The hook's rooms, each including itself and rooms below it, some of them several steps down:
    # the entry above the handlers and the adapters, which meet only in the events room below both.
    "Hook/main.cpp": '#include "Hook/Entry/Router.h"\n#include <signal.h>\n',
    "Hook/Entry/Router.h": ('#include "Hook/Handlers/Handlers.h"\n#include "Hook/Adapters/Cursor.h"\n'
                            '#include "Hook/Events/Outcome.h"\n#include "Hook/Sessions/Store.h"\n'),
    "Hook/Adapters/Cursor.h": '#include "Hook/Events/Outcome.h"\n#include "Hook/Adapters/Install.h"\n',
    "Hook/Adapters/Install.h": '#include "Shared/Log.h"\n#include "../Events/Record.h"\n',
    "Hook/Handlers/Handlers.h": ('#include "Hook/Events/Outcome.h"\n#include "Hook/Guard/Rules.h"\n'
                                 '#include "Hook/Transcripts/Transcript.h"\n#include "Hook/ControlPlane/Client.h"\n'
                                 '#include "Hook/Sessions/Store.h"\n'),
    "Hook/Events/Outcome.h": '#include "Hook/Events/Record.h"\n#include "Platform/Network/Socket.h"\n',
    "Hook/Events/Record.h": "#pragma once\n",
    "Hook/Guard/Rules.h": '#include "Hook/Guard/Config.h"\n#include "Platform/Network/Socket.h"\n',
    "Hook/Guard/Config.h": "#pragma once\n",
    "Hook/Transcripts/Transcript.h": '#include "Hook/Sessions/Store.h"\n#include "../Transcripts/Tail.h"\n',
    "Hook/Transcripts/Tail.h": "#pragma once\n",
    "Hook/Sessions/Store.h": '#include "Shared/Log.h"\n#include "Hook/Sessions/State.h"\n',
    "Hook/Sessions/State.h": "#pragma once\n",
    "Hook/ControlPlane/Client.h": '#include "Shared/Log.h"\n#include "Hook/ControlPlane/Config.h"\n',
    "Hook/ControlPlane/Config.h": "#pragma once\n",
    # The setup application's rooms: tabs use the kit, the window, the theme and the lower rooms;
    # the window uses the tabs; the headless rooms use each other and stay clear of Qt.
    "App/main.cpp": '#include "App/Headless/Entry.h"\n#include "App/Window/WindowRole.h"\n',
    "App/Headless/Entry.h": '#include "App/Provisioning/Installer.h"\n#include <queue>\n',
    "App/Provisioning/Installer.h": '#include "App/SignIn/Profile.h"\n#include "Shared/Log.h"\n',
    "App/SignIn/Profile.h": '#include "App/Common/Globals.h"\n',
    "App/Common/Globals.h": "#pragma once\n",
    "App/Theme/Palette.h": '#include <QColor>\n#include "App/Common/Globals.h"\n',
    "App/Window/WindowRole.h": '#include <qwidget.h>\n#include "App/Tabs/Setup/SetupTab.h"\n#include "Platform/Qt/RunLoop.h"\n',
    "App/Window/AppDelegate.h": "#pragma once\n",
    "App/Tabs/Kit/TabKit.h": '#include <QWidget>\n#include "App/Theme/Palette.h"\n#include "App/Common/Globals.h"\n',
    "App/Tabs/Setup/SetupTab.h": ('#include "App/Tabs/Kit/TabKit.h"\n#include "App/Window/AppDelegate.h"\n'
                                  '#include "App/Provisioning/Installer.h"\n'),
    "App/Tabs/Guard/GuardTab.h": '#include "../Kit/TabKit.h"\n#include "App/Tabs/Guard/GuardTab.h"\n',
}

DELIVERABLE_RULE = "a deliverable includes only itself, Shared and Platform"
OS_RULE = "OS and socket headers belong in Platform (or a program's main.cpp)"
QT_RULE = "Qt stays in Platform/Qt and the setup application's window, theme and tabs"
TAB_RULE = "a tab includes no other tab, only App/Tabs/Kit"
KIT_RULE = "the tabs' kit includes nothing of the window"
HEADLESS_RULE = ("headless code (App/Common, SignIn, Provisioning, Headless) includes no Qt and, "
                 "of the application, only headless code")
HANDLER_RULE = ("a handler includes neither the entry nor an adapter: the router calls it, and events reach it "
                "only through the router")
ADAPTER_RULE = ("an adapter includes, of the hook, only the event record and the outcome in Hook/Events: it hands "
                "its event to the router and never reaches a handler")
EVENTS_RULE = "the event record and the outcome include nothing else of the hook"
TRANSCRIPT_RULE = "transcript accounting includes, of the hook, only the session stores"
GUARD_RULE = "the guard settings and rule evaluator include nothing else of the hook"
SESSION_RULE = "the session stores include nothing else of the hook"
CONTROL_PLANE_RULE = "the control-plane client includes nothing else of the hook"
HOOK_PLACE_RULE = ("the hook's code lives in its rooms (Adapters, ControlPlane, Entry, Events, Guard, Handlers, "
                   "Sessions, Transcripts); only main.cpp stays at the top")

# The four wrong includes that once went through: each would let the headless role reach Qt,
# the window or a tab in one step.
HEADLESS_PLANTINGS = [
    ("App/Headless/LowerCaseQt.cpp", "#include <qwidget.h>"),
    ("App/Provisioning/Widget.cpp", "#include <QWidget>"),
    ("App/Common/Delegate.cpp", '#include "App/Window/AppDelegate.h"'),
    ("App/SignIn/Tab.cpp", '#include "App/Tabs/Setup/SetupTab.h"'),
]

# The hook's handlers and adapters once reached up into the entry for the outcome and the event
# record; in the repository they now take them from the room below both.
HOOK_PLANTINGS = [
    ("Hook/Handlers/Router.cpp", '#include "Hook/Entry/EventRouter.h"', HANDLER_RULE),
    ("Hook/Adapters/Entry.cpp", '#include "Hook/Entry/HookEntry.h"', ADAPTER_RULE),
    ("Hook/Events/Router.cpp", '#include "Hook/Entry/EventRouter.h"', EVENTS_RULE),
]
REPOSITORY_PLANTINGS = [(name, include, HEADLESS_RULE) for name, include in HEADLESS_PLANTINGS] + HOOK_PLANTINGS
# And one put atop a file of the repository behind a UTF-8 byte-order mark, which the compiler skips.
MARKED_PLANTING = ("Hook/Guard/RuleEvaluator.cpp", '#include "Hook/Entry/EventRouter.h"', GUARD_RULE)

PLANTED = [(name, include, HEADLESS_RULE) for name, include in HEADLESS_PLANTINGS] + [
    ("Platform/Network/Uses.cpp", '#include "Shared/Log.h"',
     "Platform includes nothing of ours outside Platform"),
    ("Shared/Uses.cpp", '#include "Hook/Sessions/Store.h"', "Shared includes only Shared and Platform"),
    ("Shared/Relative.cpp", '#include "../Hook/Sessions/Store.h"', "Shared includes only Shared and Platform"),
    ("Hook/Entry/Uses.cpp", '#include "ProxyExtension/CA/Device.cpp"', DELIVERABLE_RULE),
    ("Hook/Entry/Support.cpp", '#include "tests/Hook/StoreTest.cpp"', DELIVERABLE_RULE),
    ("Shared/Stat.cpp", "#include <sys/stat.h>", OS_RULE),
    ("ProxyExtension/CA/Address.cpp", "#  include <arpa/inet.h>", OS_RULE),
    ("Hook/Sessions/Files.cpp", "#include <unistd.h>", OS_RULE),
    ("Hook/Guard/Sub/Signals.h", "#include <signal.h>", OS_RULE),
    ("Shared/Text.cpp", "#include <QString>", QT_RULE),
    ("Platform/Log/Queue.cpp", "#include <qqueue.h>", QT_RULE),
    ("Hook/Entry/Probe.cpp", '#include "Platform/Qt/RunLoop.h"', QT_RULE),
    ("App/main.cpp", "#include <QApplication>", QT_RULE),
    ("App/Tabs/Guard/Uses.cpp", '#include "App/Tabs/Setup/SetupTab.h"', TAB_RULE),
    ("App/Tabs/Guard/Relative.cpp", '#include "../Setup/SetupTab.h"', TAB_RULE),
    ("App/Tabs/Kit/Uses.cpp", '#include "App/Tabs/Guard/GuardTab.h"', TAB_RULE),
    ("App/Tabs/Kit/Delegate.cpp", '#include "App/Window/AppDelegate.h"', KIT_RULE),
    ("App/Provisioning/Tab.cpp", '#include "App/Tabs/Kit/TabKit.h"', HEADLESS_RULE),
    ("App/Headless/Widgets.cpp", "#include <QApplication>", HEADLESS_RULE),
    ("App/Headless/Window.cpp", '#include "App/Window/WindowRole.h"', HEADLESS_RULE),
    ("App/Common/Theme.cpp", '#include "App/Theme/Palette.h"', HEADLESS_RULE),
    ("App/SignIn/RunLoop.cpp", '#include "Platform/Qt/RunLoop.h"', HEADLESS_RULE),
    ("App/Headless/Program.cpp", '#include "App/main.cpp"', HEADLESS_RULE),
    ("App/Headless/Deliverable.cpp", '#include "Hook/Sessions/Store.h"', DELIVERABLE_RULE),
    # No room of the hook includes a room above it, nor a sibling it does not sit above.
    ("Hook/Handlers/Router.cpp", '#include "Hook/Entry/Router.h"', HANDLER_RULE),
    ("Hook/Handlers/Cursor.cpp", '#include "Hook/Adapters/Cursor.h"', HANDLER_RULE),
    ("Hook/Adapters/Handlers.cpp", '#include "Hook/Handlers/Handlers.h"', ADAPTER_RULE),
    ("Hook/Adapters/Router.cpp", '#include "../Entry/Router.h"', ADAPTER_RULE),
    ("Hook/Adapters/Store.cpp", '#include "../Sessions/Store.h"', ADAPTER_RULE),
    ("Hook/Events/Router.cpp", '#include "Hook/Entry/Router.h"', EVENTS_RULE),
    ("Hook/Events/Handlers.h", '#include "Hook/Handlers/Handlers.h"', EVENTS_RULE),
    ("Hook/Events/Cursor.h", '#include "../Adapters/Cursor.h"', EVENTS_RULE),
    ("Hook/Events/Store.h", '#include "Hook/Sessions/Store.h"', EVENTS_RULE),
    ("Hook/Guard/Outcome.cpp", '#include "Hook/Events/Outcome.h"', GUARD_RULE),
    ("Hook/Transcripts/Outcome.cpp", '#include "Hook/Events/Outcome.h"', TRANSCRIPT_RULE),
    ("Hook/Transcripts/Client.cpp", '#include "Hook/ControlPlane/Client.h"', TRANSCRIPT_RULE),
    ("Hook/Guard/Handlers.cpp", '#include "Hook/Handlers/Handlers.h"', GUARD_RULE),
    ("Hook/Sessions/Transcript.cpp", '#include "Hook/Transcripts/Transcript.h"', SESSION_RULE),
    ("Hook/ControlPlane/Router.cpp", '#include "Hook/Entry/Router.h"', CONTROL_PLANE_RULE),
    # Whatever a file's name ends in, and however it includes, it is read.
    ("Shared/Inline.inl", '#include "Hook/Sessions/Store.h"', "Shared includes only Shared and Platform"),
    ("Platform/Log/Store.hh", '#include "Shared/Log.h"', "Platform includes nothing of ours outside Platform"),
    ("Hook/Guard/Rules.ipp", '#include "Hook/Handlers/Handlers.h"', GUARD_RULE),
    ("Shared/Next.h", "#include_next <sys/stat.h>", OS_RULE),
    ("Hook/Sessions/Next.h", '#  include_next "Hook/Transcripts/Transcript.h"', SESSION_RULE),
]

# Includes the compiler takes however they are written: behind or inside a comment, with the `%:`
# digraph, split by a backslash-newline (anywhere, blanks before the newline too), after a UTF-8
# byte-order mark. Each is (file, its text, line of the include).
STORE = '"Hook/Sessions/Store.h"'
SHARED_RULE = "Shared includes only Shared and Platform"
PRAGMA = "#pragma once\n"
DISGUISED = [
    ("Shared/Before.cpp", PRAGMA + "/**/ #include " + STORE, 2),
    ("Shared/Inside.cpp", PRAGMA + "#/**/include " + STORE, 2),
    ("Shared/Digraph.cpp", PRAGMA + "%:include " + STORE, 2),
    ("Shared/Spaced.cpp", PRAGMA + "  %:  include_next " + STORE, 2),
    ("Shared/Spliced.cpp", PRAGMA + "#inc\\\nlude " + STORE, 2),
    ("Shared/SplicedAfterBlanks.cpp", PRAGMA + "#inc\\ \t\nlude " + STORE, 2),
    ("Shared/SplicedName.cpp", PRAGMA + '#include "Hook/Sess\\\nions/Store.h"', 2),
    ("Shared/SplicedCommentMarker.cpp", PRAGMA + "/\\\n* a comment */ #include " + STORE, 2),
    ("Shared/AcrossLines.cpp", PRAGMA + "/* a comment\n of two lines */ # include " + STORE, 2),
    ("Shared/AfterLiteral.cpp", PRAGMA + 'const char* open = "/*";\n#include ' + STORE, 3),
    ("Shared/ByteOrderMark.cpp", "\ufeff#include " + STORE + "\n" + PRAGMA, 1),
]
# What the compiler does not take as an include: one inside a comment or a raw string.
NOT_INCLUDES = "\n".join([
    "// #include " + STORE,
    "/* #include " + STORE,
    "#include " + STORE + " */",
    'auto text = R"x(',
    "#include " + STORE,
    ')x";',
    "int thousand = 1'000; // a digit separator starts no literal",
    "/* ... */",
])

MACRO_RULE = "an include names its header, never a macro, so the layering can be checked"
IMPORT_RULE = "#import is no C++ directive: an include says #include, so the layering can be checked"
MACRO_INCLUDES = [
    ("Shared/Macro.cpp", "#include SHARED_HEADER"),
    ("Hook/Guard/Macro.h", "#  include_next GUARD_HEADER(Rules)"),
]


def make_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def shown(include):
    return include.split("include", 1)[1].removeprefix("_next").strip()


class CheckLayeringTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as temp:
            make_tree(Path(temp), CLEAN)
            result = run_check(temp)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout, "")

    def test_planted_include_fails_naming_file_and_rule(self):
        for name, include, rule in PLANTED:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as temp:
                make_tree(Path(temp), CLEAN | {name: "#pragma once\n" + include + "\n"})
                result = run_check(temp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout.splitlines(), [f"{name}:2: includes {shown(include)}: {rule}"])

    def test_include_through_a_macro_fails(self):
        for name, include in MACRO_INCLUDES:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as temp:
                make_tree(Path(temp), CLEAN | {name: "#pragma once\n" + include + "\n"})
                result = run_check(temp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout.splitlines(), [f"{name}:2: {include.strip()}: {MACRO_RULE}"])

    def test_include_the_compiler_takes_however_written_fails(self):
        for name, text, line in DISGUISED:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as temp:
                make_tree(Path(temp), CLEAN | {name: text + "\n"})
                result = run_check(temp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout.splitlines(), [f"{name}:{line}: includes {STORE}: {SHARED_RULE}"])

    def test_import_fails(self):
        for text in ("#import " + STORE, "%: import <string>"):
            with self.subTest(text=text), tempfile.TemporaryDirectory() as temp:
                make_tree(Path(temp), CLEAN | {"Shared/Import.cpp": "#pragma once\n" + text + "\n"})
                result = run_check(temp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout.splitlines(), [f"Shared/Import.cpp:2: {text}: {IMPORT_RULE}"])

    def test_include_in_a_comment_or_a_raw_string_passes(self):
        with tempfile.TemporaryDirectory() as temp:
            make_tree(Path(temp), CLEAN | {"Shared/Quoted.cpp": NOT_INCLUDES + "\n"})
            result = run_check(temp)
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_hook_file_outside_a_room_fails(self):
        for name in ("Hook/Loose.cpp", "Hook/Elsewhere/Loose.h"):
            with self.subTest(name=name), tempfile.TemporaryDirectory() as temp:
                make_tree(Path(temp), CLEAN | {name: "#pragma once\n"})
                result = run_check(temp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout.splitlines(), [f"{name}: {HOOK_PLACE_RULE}"])

    def test_repository_copy_refuses_the_plantings_that_once_went_through(self):
        with tempfile.TemporaryDirectory() as temp:
            copy = Path(temp)
            for folder in LAYERED:
                shutil.copytree(REPOSITORY / folder, copy / folder,
                                ignore=shutil.ignore_patterns("*.png", "*.plist*", "*.json"))
            self.assertEqual(run_check(copy).returncode, 0)
            make_tree(copy, {name: "#pragma once\n" + include + "\n" for name, include, _ in REPOSITORY_PLANTINGS})
            name, include, rule = MARKED_PLANTING
            marked = copy / name
            marked.write_bytes(b"\xef\xbb\xbf" + include.encode() + b"\n" + marked.read_bytes())
            result = run_check(copy)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertEqual(sorted(result.stdout.splitlines()),
                             sorted([f"{name}:2: includes {shown(include)}: {rule}"
                                     for name, include, rule in REPOSITORY_PLANTINGS] +
                                    [f"{name}:1: includes {shown(include)}: {rule}"]))


if __name__ == "__main__":
    unittest.main()
