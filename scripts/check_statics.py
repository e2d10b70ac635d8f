#!/usr/bin/env python3
"""Finds mutable static state that clang-tidy's globals check does not see.

cppcoreguidelines-avoid-non-const-global-variables (run by scripts/check-style.sh) reports a
mutable variable at namespace scope. A variable with static storage declared in a function body
(`static` or `thread_local`) or as a static data member of a class is just as much shared by every
caller of the process, and the check passes it by. This script reads every tracked production
source (no tests, benchmarks or fuzz drivers) and reports each such variable that is not const,
unless it is marked where it is declared, as the globals check's findings are: a NOLINT or
NOLINTNEXTLINE of that check, with the reason it has to stay, either after the marker or in the
comment lines right above it.

Usage: check_statics.py [--root DIR] [--list]
--list prints the marked variables with their reasons too. Exits 1 on any finding.
"""
import argparse
import os
import re
import subprocess
import sys

CHECK = "cppcoreguidelines-avoid-non-const-global-variables"
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
# Path parts and file names that mark code outside production (as in check_layers.py).
NON_PRODUCTION_DIRS = {"tests", "bench", "cmake"}
NON_PRODUCTION_FILE = re.compile(r"(_test|_bench|_fuzz|fuzz_.*)\.(c|cc|cpp|h)$")
MARK = re.compile(r"NOLINT(NEXTLINE)?\(([^)]*)\)(.*)")
TOKEN = re.compile(r"[A-Za-z_]\w*|::|\S")
# Tokens after which a `static` or `thread_local` starts a declaration.
DECL_START = {";", "{", "}", ":", ">", "]", "inline", "static", "thread_local", "extern"}


def is_production(path):
    parts = path.split("/")
    return not (NON_PRODUCTION_DIRS & set(parts[:-1])) and not NON_PRODUCTION_FILE.search(parts[-1])


def tracked_sources(root):
    out = subprocess.run(["git", "-C", root, "ls-files"], check=True, capture_output=True, text=True).stdout
    return [p for p in out.split() if p.endswith(SOURCE_SUFFIXES) and is_production(p)]


def strip(text):
    """The text with comments, literals and preprocessor lines blanked (lines kept), and each line's
    comment text."""
    code, comments = [], {}
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            code.append(c)
            line += 1
            at_line_start = True
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                if text[j] == "\n":
                    code.append("\n")
                    line += 1
                j += 1
            i = j
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            comments[line] = comments.get(line, "") + text[i + 2:j]
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k, part in enumerate(text[i + 2:j - 2].split("\n")):
                comments[line + k] = comments.get(line + k, "") + part
            newlines = text.count("\n", i, j)
            code.append("\n" * newlines)
            line += newlines
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = text[i + 2:text.find("(", i + 2)]
            j = text.find(")" + delim + '"', i)
            j = n if j < 0 else j + len(delim) + 2
            newlines = text.count("\n", i, j)
            code.append(" __string__ " + "\n" * newlines)
            line += newlines
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            code.append(" __string__ " if c == '"' else " 0 ")
            i = j + 1
        else:
            code.append(c)
            i += 1
    return "".join(code), comments


def tokens(code):
    out = []
    for number, text in enumerate(code.split("\n"), start=1):
        out.extend((t, number) for t in TOKEN.findall(text))
    return out


def without_template_head(words):
    """The words after a leading `template <...>` (and access labels such as `public:`)."""
    while words[:1] in (["public"], ["private"], ["protected"]) and words[1:2] == [":"]:
        words = words[2:]
    if words[:2] != ["template", "<"]:
        return words
    depth = 0
    for i, w in enumerate(words[1:], start=1):
        depth += {"<": 1, ">": -1}.get(w, 0)
        if depth == 0:
            return without_template_head(words[i + 1:])
    return []


def scope_of_brace(head, outer):
    """The kind of scope a `{` opens, from the tokens since the last `;`, `{` or `}`."""
    if outer == "code":
        return "code"
    words = without_template_head([t for t, _ in head])
    if words[:1] == ["typedef"]:
        words = words[1:]
    if "namespace" in words[:2] or words[:2] == ["extern", "__string__"]:
        return "namespace"
    if words[:1] == ["enum"]:
        return "enum"
    if words[:1] in (["class"], ["struct"], ["union"]) and "(" not in words and "=" not in words:
        return "class"
    return "code"  # a function body, an initialiser (a lambda in it is code too)


def declaration(toks, start, in_class):
    """From a `static`/`thread_local` at `start`: (its words up to the declarator's end, whether it
    declares a function, the index it ends at). Only a class declares static functions here."""
    depth, i = 0, start
    words = []
    while i < len(toks):
        t = toks[i][0]
        if t in "<([":
            if t == "(" and depth == 0 and words and words[-1] not in ("*", "&") and i + 1 < len(toks) \
                    and toks[i + 1][0] not in ("*", "&"):
                return words, in_class, i
            depth += 1
        elif t in ">)]":
            depth = max(0, depth - 1)
        elif depth == 0 and t in (";", "=", "{", ","):
            return words, False, i
        words.append(t)
        i += 1
    return words, False, i


def is_const(words):
    """Whether the declared variable itself is const (a pointer to const is not; the words inside a
    template's arguments say nothing of it)."""
    top, depth = [], 0
    for w in words:
        depth += {"<": 1, ">": -1}.get(w, 0)
        if depth == 0 and w != ">":
            top.append(w)
    words = top
    if "constexpr" in words:
        return True
    if "const" not in words:
        return False
    last_const = len(words) - 1 - words[::-1].index("const")
    return "*" not in words[last_const:]


def declared_name(words):
    names = [w for w in words if re.match(r"[A-Za-z_]\w*$", w) and w not in ("static", "thread_local")]
    return names[-1] if names else "?"


def mark_of(comments, code_lines, line):
    """The reason a variable declared at `line` is marked with, '' when marked without one, None
    when not marked."""
    for at, next_line in ((line, False), (line - 1, True)):
        m = MARK.search(comments.get(at, ""))
        if not m or bool(m.group(1)) != next_line or CHECK not in m.group(2):
            continue
        reason = m.group(3).strip(" :-")
        above, lines = at - 1, []
        while not reason and above in comments and not code_lines[above - 1].strip() \
                and not MARK.search(comments[above]):
            lines.insert(0, comments[above].strip())
            above -= 1
        return reason or " ".join(lines).strip()
    return None


def statics_of(text):
    """Every mutable variable of static storage in a function or a class: (line, name, where, reason)."""
    code, comments = strip(text)
    toks = tokens(code)
    code_lines = code.split("\n")
    found, scopes, head = [], ["namespace"], []
    i = 0
    while i < len(toks):
        t, line = toks[i]
        if t == "{":
            scopes.append(scope_of_brace(head, scopes[-1]))
            head = []
        elif t == "}":
            if len(scopes) > 1:
                scopes.pop()
            head = []
        elif t == ";":
            head = []
        else:
            head.append(toks[i])
        starts = t in ("static", "thread_local") and (i == 0 or toks[i - 1][0] in DECL_START)
        if starts and scopes[-1] in ("code", "class") and (i == 0 or toks[i - 1][0] not in ("static", "thread_local")):
            local = scopes[-1] == "code"
            words, function, _ = declaration(toks, i, not local)
            if not function and not is_const(words) and (local or "static" in words):
                where = "function" if local else "class"
                found.append((line, declared_name(words), where, mark_of(comments, code_lines, line)))
        i += 1
    return found


def check(root, list_marked):
    findings = 0
    marked = []
    for path in tracked_sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, name, where, reason in statics_of(text):
            if reason:
                marked.append(f"{path}:{line}: {name} ({where}): {reason}")
            elif reason is None:
                findings += 1
                print(f"{path}:{line}: mutable static '{name}' in a {where}: give it an owner that passes it "
                      f"in, or mark it with NOLINT({CHECK}) and the reason it stays")
            else:
                findings += 1
                print(f"{path}:{line}: mutable static '{name}' in a {where} is marked without a reason")
    if list_marked:
        print("\n".join(marked))
    print(f"check_statics: {findings} findings, {len(marked)} marked")
    return 1 if findings else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--list", action="store_true", help="print the marked variables and their reasons")
    args = parser.parse_args()
    return check(os.path.abspath(args.root), args.list)


if __name__ == "__main__":
    sys.exit(main())
