#!/usr/bin/env python3
"""Runs the layering check on small temporary trees: a clean one passes, and each planted
wrong include fails with a line naming the file and the rule it breaks."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check-layering.py"

# A tree that keeps every rule: each layer includes its own and lower layers, OS headers stay
# in Platform and in a program's main.cpp, tests include anything.
CLEAN = {
    "Platform/Network/Socket.h": "#include <sys/socket.h>\n#include <vector>\n",
    "Platform/Network/Socket.cpp": '#include "Platform/Network/Socket.h"\n#include <unistd.h>\n',
    "Shared/Log.h": '#include "Platform/Network/Socket.h"\n#include <string>\n',
    "Hook/Store.h": '#include "Shared/Log.h"\n#include "Hook/Other.h"\n',
    "Hook/Other.h": "#pragma once\n",
    "Hook/main.cpp": '#include "Hook/Store.h"\n#include <signal.h>\n',
    "ProxyExtension/CA/Device.cpp": '#include "Platform/Network/Socket.h"\n#include "Shared/Log.h"\n',
    "tests/Hook/StoreTest.cpp": '#include "ProxyExtension/CA/Device.cpp"\n#include <sys/wait.h>\n',
    # The setup application's rooms: tabs use the kit, the window and the lower rooms; the
    # window uses the tabs; provisioning and headless stay clear of Qt.
    "App/main.cpp": '#include "App/Headless/Entry.h"\n#include "App/Window/Palette.h"\n',
    "App/Headless/Entry.h": '#include "App/Provisioning/Installer.h"\n#include <string>\n',
    "App/Provisioning/Installer.h": '#include "App/SignIn/Profile.h"\n#include "Shared/Log.h"\n',
    "App/SignIn/Profile.h": "#pragma once\n",
    "App/Window/Palette.h": '#include <QColor>\n#include "App/Tabs/Setup/SetupTab.h"\n',
    "App/Tabs/Kit/TabKit.h": '#include <QWidget>\n#include "App/Window/Palette.h"\n',
    "App/Tabs/Setup/SetupTab.h": '#include "App/Tabs/Kit/TabKit.h"\n#include "App/Provisioning/Installer.h"\n',
    "App/Tabs/Guard/GuardTab.h": '#include "../Kit/TabKit.h"\n#include "App/Tabs/Guard/GuardTab.h"\n',
}

OS_RULE = "OS and socket headers belong in Platform (or a program's main.cpp)"
TAB_RULE = "a tab includes no other tab, only App/Tabs/Kit"
PROVISIONING_RULE = "provisioning includes neither the window nor the tabs"
HEADLESS_RULE = "headless includes no Qt: no <Q...> header, nothing of the window or the tabs"
PLANTED = [
    ("Platform/Network/Uses.cpp", '#include "Shared/Log.h"',
     "Platform includes nothing of ours outside Platform"),
    ("Shared/Uses.cpp", '#include "Hook/Store.h"', "Shared includes only Shared and Platform"),
    ("Shared/Relative.cpp", '#include "../Hook/Store.h"', "Shared includes only Shared and Platform"),
    ("Hook/Uses.cpp", '#include "ProxyExtension/CA/Device.cpp"',
     "a deliverable includes only itself, Shared and Platform"),
    ("Hook/Support.cpp", '#include "tests/Hook/StoreTest.cpp"',
     "a deliverable includes only itself, Shared and Platform"),
    ("Shared/Stat.cpp", "#include <sys/stat.h>", OS_RULE),
    ("ProxyExtension/CA/Address.cpp", "#  include <arpa/inet.h>", OS_RULE),
    ("Hook/Files.cpp", "#include <unistd.h>", OS_RULE),
    ("Hook/Sub/Signals.h", "#include <signal.h>", OS_RULE),
    ("App/Tabs/Guard/Uses.cpp", '#include "App/Tabs/Setup/SetupTab.h"', TAB_RULE),
    ("App/Tabs/Guard/Relative.cpp", '#include "../Setup/SetupTab.h"', TAB_RULE),
    ("App/Tabs/Kit/Uses.cpp", '#include "App/Tabs/Guard/GuardTab.h"', TAB_RULE),
    ("App/Provisioning/Window.cpp", '#include "App/Window/Palette.h"', PROVISIONING_RULE),
    ("App/Provisioning/Tab.cpp", '#include "App/Tabs/Kit/TabKit.h"', PROVISIONING_RULE),
    ("App/Headless/Widgets.cpp", "#include <QApplication>", HEADLESS_RULE),
    ("App/Headless/Window.cpp", '#include "App/Window/Palette.h"', HEADLESS_RULE),
    ("App/Headless/Tab.h", '#include "App/Tabs/Setup/SetupTab.h"', HEADLESS_RULE),
    ("App/Headless/Deliverable.cpp", '#include "Hook/Store.h"',
     "a deliverable includes only itself, Shared and Platform"),
]


def make_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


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
                shown = include.split("include", 1)[1].strip()
                self.assertEqual(result.stdout.splitlines(), [f"{name}:2: includes {shown}: {rule}"])


if __name__ == "__main__":
    unittest.main()
