#!/usr/bin/env python3
"""The mutable-statics checker on small sources and trees: what it flags, what it lets through."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_statics  # noqa: E402
from check_layers_test import make_tree  # noqa: E402

MARK = "// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)"


def names(text):
    """The flagged (unmarked) variables of a source, by name."""
    return [name for _, name, _, reason in check_statics.statics_of(text) if reason is None]


class FindsMutableStatics(unittest.TestCase):
    def test_what_is_state_of_the_process(self):
        cases = [
            ("a counter in a function", "int f() { static int calls = 0; return ++calls; }", ["calls"]),
            ("a registry behind an accessor", "Map& Kinds() {\n  static Map kinds;\n  return kinds;\n}", ["kinds"]),
            ("a once flag", "void f() { static std::once_flag once; }", ["once"]),
            ("a pointer to const", "void f() { static const char* last = nullptr; }", ["last"]),
            ("const in the template only", "void f() { static std::vector<const T*> list; }", ["list"]),
            ("a thread-local scratch", "void f() { thread_local std::vector<char> area(64); }", ["area"]),
            ("static and thread-local", "const char* f() { static thread_local char b[32]; return b; }", ["b"]),
            ("a lambda's", "auto g = [] { static int n; return n++; };", ["n"]),
            ("a member function's", "struct S {\n  int f() { static int n; return n; }\n};", ["n"]),
            ("a function template's", "template <class T>\nT& One() { static T t; return t; }", ["t"]),
            ("a static data member", "class C {\npublic:\n  static int count;\n};", ["count"]),
            ("a static function object member", "struct S { static std::function<void()> hook; };", ["hook"]),
            ("in a namespace's function", "namespace a {\nnamespace {\nvoid f() { static bool seen; }\n}\n}", ["seen"]),
            ("in an extern C function", 'extern "C" {\nvoid f(void) { static int n; }\n}', ["n"]),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(names(text), expected)

    def test_what_is_not(self):
        cases = [
            ("constants", "int f() { static const int k = 1; static constexpr int m = 2; return k + m; }"),
            ("a const pointer", "void f() { static const char* const name = \"x\"; }"),
            ("a const table of templates", "void f() { static const std::pair<const char*, int> kT[] = {{\"a\", 1}}; }"),
            ("a static function", "static int Helper(int x) { return x; }"),
            ("namespace-scope state (tidy's)", "namespace {\nint g_count = 0;\nstatic int s_count;\n}"),
            ("static member functions", "class C {\n  static C& Make();\n  static std::vector<int> List(int n);\n};"),
            ("a const static member", "struct S { static const int kSize = 4; static constexpr int kMax = 8; };"),
            ("casts and assertions", "int f(long v) { static_assert(sizeof v == 8); return static_cast<int>(v); }"),
            ("a word in a comment or a string", "void f() {\n  // static int x;\n  log(\"static int y;\");\n}"),
            ("a preprocessor line", "#define KEEP(x) static int x\nvoid f() {}"),
            ("a raw string", 'void f() { auto s = R"(static int z;)"; }'),
        ]
        for what, text in cases:
            with self.subTest(what):
                self.assertEqual(names(text), [])

    def test_a_mark_needs_the_check_and_a_reason(self):
        cases = [
            ("reason above the marker", f"void f() {{\n  // The process's log.\n  {MARK}\n  static int n;\n}}", []),
            ("reason after the marker", f"void f() {{\n  {MARK}: the process's log\n  static int n;\n}}", []),
            ("same-line marker, reason above",
             "void f() {\n  // Said once.\n  static int n;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)\n}",
             []),
            ("a marker of another check", "void f() {\n  // Why.\n  // NOLINTNEXTLINE(bugprone-foo)\n  static int n;\n}",
             ["n"]),
            ("a marker two lines up", f"void f() {{\n  // Why.\n  {MARK}\n\n  static int n;\n}}", ["n"]),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(names(text), expected)
        bare = f"int x;\nvoid f() {{\n  {MARK}\n  static int n;\n}}"
        self.assertEqual([(line, reason) for line, _, _, reason in check_statics.statics_of(bare)], [(4, "")])


class ChecksTheProductionTree(unittest.TestCase):
    def run_on(self, files):
        out = io.StringIO()
        with tempfile.TemporaryDirectory(prefix="statics_") as root, contextlib.redirect_stdout(out):
            make_tree(root, files)
            rc = check_statics.check(root, list_marked=True)
        return rc, out.getvalue()

    def test_findings_fail_only_in_production_code(self):
        state = "int& Counter() { static int n; return n; }\n"
        rc, out = self.run_on({
            "vtarget/board.cpp": state,
            "vtarget/tests/board_test.cpp": state,
            "agent/core/transfer_bench.cpp": state,
            "cmake/fuzz_replay_main.cpp": state,
            "platform/log.cpp": f"void f() {{\n  // The process's log.\n  {MARK}\n  static int n;\n}}\n",
        })
        self.assertEqual(rc, 1, out)
        self.assertIn("vtarget/board.cpp:1: mutable static 'n' in a function", out)
        self.assertIn("platform/log.cpp:4: n (function): The process's log.", out)
        self.assertIn("1 findings, 1 marked", out)

    def test_a_tree_with_only_marked_state_passes(self):
        rc, out = self.run_on({"server/main.cpp": f"int main() {{\n  {MARK}: the edge\n  static int n;\n}}\n"})
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
