#!/usr/bin/env python3
"""The include-layer checker on small trees: what it flags, what it lets through."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_layers  # noqa: E402


def make_tree(root, files):
    """Makes `root` a git work tree holding `files` (path -> text), tracked."""
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    subprocess.run(["git", "init", "-q", root], check=True)
    subprocess.run(["git", "-C", root, "add", "-A"], check=True)


def run(files, enforce=None):
    out = io.StringIO()
    with tempfile.TemporaryDirectory(prefix="layers_") as root, contextlib.redirect_stdout(out):
        make_tree(root, files)
        rc = check_layers.check(root, enforce)
    return rc, out.getvalue()


def inc(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


class CheckLayersTest(unittest.TestCase):
    def test_includes_downward_and_within_a_unit_pass(self):
        rc, out = run({
            "platform/a.h": "",
            "clx/b.h": "",
            "vtarget/cpu/c.h": inc("platform/a.h"),
            "server/engine/e.cpp": inc("server/engine/e.h", "vtarget/cpu/c.h", "clx/b.h"),
            "server/engine/e.h": "",
            "agent/drivers/tarn3and5/t.cpp": inc("agent/drivers/dadgenop.h", "agent/tapclient/x.h"),
            "agent/drivers/dadgenop.h": "",
            "agent/tapclient/x.h": "",
            "agent/drivers/registry.cpp": inc("agent/drivers/tarn3and5/t.h"),
            "agent/drivers/tarn3and5/t.h": "",
            "tools/ppdbuild/m.cpp": inc("agent/drivers/dadgenop.h", "vtarget/cpu/c.h"),
            "agent/drivers/cp15_registry.cpp": inc("agent/drivers/cache/tables.h", "agent/drivers/cp15_table.h"),
            "agent/drivers/cache/tables.h": inc("agent/drivers/cp15_table.h"),
            "agent/drivers/cp15_table.h": "",
            "agent/drivers/tarn3and5/c.cpp": inc("agent/drivers/cp15_registry.h"),
            "agent/drivers/cp15_registry.h": "",
            "server/gui/w.cpp": inc("server/shell/document.h", "protocol/p.h"),
            "server/shell/document.h": inc("server/engine/e.h"),
            "protocol/p.h": "",
        })
        self.assertEqual(rc, 0, out)
        self.assertIn("0 findings", out)

    def test_each_kind_of_wrong_include_is_reported(self):
        cases = [
            ("higher tier", {"platform/a.cpp": inc("server/engine/e.h"), "server/engine/e.h": ""},
             "platform/a.cpp:1: platform includes server/engine/e.h of server/engine: a higher tier"),
            ("peer", {"clx/a.cpp": inc("protocol/p.h"), "protocol/p.h": ""}, "a peer in the same tier"),
            ("other side", {"agent/core/a.cpp": inc("server/engine/e.h"), "server/engine/e.h": ""},
             "the server side"),
            ("family to family", {"agent/drivers/fam1/a.cpp": inc("agent/drivers/fam2/b.h"),
                                  "agent/drivers/fam2/b.h": ""}, "a peer in the same tier"),
            ("past the registry", {"agent/core/a.cpp": inc("agent/drivers/fam1/b.h"),
                                   "agent/drivers/fam1/b.h": ""}, "reached only from agent/drivers"),
            ("family past the cp15 registry", {"agent/drivers/fam1/a.cpp": inc("agent/drivers/cache/t.h"),
                                               "agent/drivers/cache/t.h": ""},
             "reached only from agent/drivers/cp15_registry"),
            ("window past its document", {"server/gui/w.cpp": inc("server/shell/document.h", "server/engine/e.h"),
                                          "server/shell/document.h": "", "server/engine/e.h": ""},
             "server/gui/w.cpp:2: server/gui includes server/engine/e.h of server/engine: the window goes through"
             " its document"),
            ("window past its document to the service", {"server/gui/w.h": inc("server/engine/service/r.h"),
                                                         "server/engine/service/r.h": ""},
             "the window goes through its document"),
            ("relative include", {"vtarget/a.cpp": inc("../server/shell/s.h"), "server/shell/s.h": ""},
             "vtarget includes server/shell/s.h"),
            ("unplaced folder", {"newpart/a.cpp": ""}, "newpart/a.cpp: folder not placed in LAYERS"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                rc, out = run(files)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_cycle_between_units_is_reported(self):
        # An upward include closes the cycle; the cycle is named as well as the wrong include.
        rc, out = run({
            "server/engine/e.h": inc("server/engine/service/s.h"),
            "server/engine/service/s.h": inc("server/engine/e.h"),
        })
        self.assertEqual(rc, 1)
        self.assertIn("include cycle between units: server/engine <-> server/engine/service", out)

    def test_tests_benchmarks_and_outside_headers_are_ignored(self):
        rc, out = run({
            "platform/tests/a_test.cpp": inc("agent/core/x.h"),
            "vtarget/bench/tck.cpp": inc("server/shell/s.h"),
            "server/engine/ring_bench.cpp": inc("server/shell/s.h"),
            "agent/core/x.h": "",
            "server/shell/s.h": "",
            "clx/b.cpp": inc("generated/version.h"),
        })
        self.assertEqual(rc, 0, out)

    def test_enforce_fails_only_for_the_listed_folders(self):
        files = {
            "agent/core/a.cpp": inc("agent/drivers/fam1/b.h"),
            "agent/drivers/fam1/b.h": "",
            "clx/a.cpp": inc("protocol/p.h"),
            "protocol/p.h": "",
        }
        rc, out = run(files, enforce=["agent/ppd", "platform"])
        self.assertEqual(rc, 0, out)
        self.assertIn("note: agent/core/a.cpp", out)
        rc, out = run(files, enforce=["clx"])
        self.assertEqual(rc, 1, out)
        self.assertIn("error: clx/a.cpp", out)
        self.assertIn("note: agent/core/a.cpp", out)


if __name__ == "__main__":
    unittest.main()
