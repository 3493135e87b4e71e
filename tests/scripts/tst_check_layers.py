#!/usr/bin/env python3
"""scripts/check-layers on a tiny tree: the clean tree passes, and each planted
fault (an upward include, a cross-feature include the table does not allow, a
folder building another layer's library, a file outside the table) fails with
its file and line."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("VY_TEST_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(ROOT, "scripts", "check-layers")

TABLE = """\
layer low   vy_low
layer high  vy_high
layer tests -
folder src/low     low
folder src/high/a  high a
folder src/high/b  high b
folder tests       tests
root src
root tests/support
allow high b a only a.h   # b may use a's a.h, nothing else of a
"""

CLEAN = {
    "layers.txt": TABLE,
    "src/low/CMakeLists.txt": "vy_library_sources(vy_low)\n",
    "src/low/low.h": "#pragma once\n",
    "src/high/a/a.h": '#pragma once\n#include "low/low.h"\n',
    "src/high/a/a_private.h": "#pragma once\n",
    "src/high/b/b.h": "#pragma once\n",
    "src/high/b/b.cpp": '#include "b.h"\n#include "high/a/a.h"\n#include <QString>\n#include "b.moc"\n',
    "tests/support/support.h": "#pragma once\n",
    "tests/tst_b.cpp": '#include "support.h"\n#include "high/b/b.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes_with_a_summary(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertEqual(out, ["check-layers: 7 files, 5 includes, 3 layers: every include goes down"])

    def test_each_planted_fault_is_named(self):
        cases = [
            ("upward include", "src/low/low.cpp", '#include "low.h"\n#include "high/a/a.h"\n',
             "src/low/low.cpp:2: include of src/high/a/a.h (layer high) from layer low"),
            ("src includes a test helper", "src/low/low.cpp", '#include "support.h"\n',
             "src/low/low.cpp:1: include of tests/support/support.h (layer tests) from layer low"),
            ("feature pair not in the table", "src/high/a/a.cpp", '#include "high/b/b.h"\n',
             "src/high/a/a.cpp:1: include of src/high/b/b.h (layer high, feature b) from feature a: "
             "not allowed by the table"),
            ("file outside the pair's list", "src/high/b/c.cpp", '#include "high/a/a_private.h"\n',
             "src/high/b/c.cpp:1: include of src/high/a/a_private.h (layer high, feature a) from feature b: "
             "not allowed by the table"),
            ("another layer's library", "src/high/a/CMakeLists.txt", "vy_library_sources(vy_low)\n",
             "src/high/a/CMakeLists.txt: builds vy_low; layer high builds vy_high"),
            ("file in no folder", "src/stray/x.cpp", "int x;\n", "src/stray/x.cpp: in no folder of the table"),
        ]
        for name, path, text, fault in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, path: text})
                self.assertEqual(code, 1, out)
                self.assertEqual(out, [fault])

    def test_repository_table_reads(self):
        code, out = run({**CLEAN, "layers.txt": open(os.path.join(ROOT, "layers.txt"), encoding="utf-8").read()})
        self.assertNotEqual(code, 2, out)


if __name__ == "__main__":
    unittest.main()
