#!/usr/bin/env python3
"""Checks the module layering of the agent core.

Every file under agent/core/<module>/ belongs to that module. A file may include files of
its own module and of the modules listed before its own; an include of a later module, or
an include cycle between files, fails the check. Inside a module, the pairs of ONE_WAY may
depend on each other in one direction only. Files directly in agent/core (none are expected)
and the tests are not checked.

The cycle check is made twice: between files, and between units (a header and the source of
the same name counted as one), so that a header cannot hide a circle of calls. A module also
never calls a hook of the core seams (agent/core/base/core_seams.h) that a higher module installs:
a hook is installed by the module that answers it and called only from above it.

Nor does a file name a chip: a string literal that is a chip record's name (the records the
families register beside their tables, agent/drivers/**, `ChipRecord` arrays) or names one is
refused; the agent core asks the chip facade (agent/core/base/chip_facts.h) what a chip needs.

Nor does a file compare a driver type's character (the core families' and the other driver
types' characters registered in agent/drivers/registry.cpp) or the identified family character:
the agent core asks the capability facade (agent/core/base/core_caps.h) what the core has. The
configuration and its sheet (TYPE_ASKING_FOLDERS, below the registry) compare none either: they
ask the driver-type question the agent hands them (agent/config/driver_types.h).
"""
import os
import re
import sys

# Lowest first.
MODULE_ORDER = [
    "base",      # the agent object and its module states, host services, core seams, status mapping, utilities
    "memory",    # memory access, read-ahead cache, code area, the words placed in place of the program's
    "identify",  # target identification
    "points",    # breakpoint hardware, watchpoint manager, Marlin breakpoints
    "registers", # core and coprocessor registers, code in debug state
    "semihost",  # semihosting over SWIs and the comms channel
    "exec",      # execute and step, RDI points and vector catch
    "info",      # info codes, properties, module descriptions, module server
    "session",   # open and close of the agent and the processor
    "edge",      # RDI vectors, WinRDI exports, library state, error texts
]

# Inside a module: files of the first prefix never include the second (it stands on them).
ONE_WAY = [
    # Comms-channel semihosting runs the SWI operations; they reach it only through its channel.
    ("agent/core/semihost/semihost.", "agent/core/semihost/dcc_semihost.h"),
    # The error severity and the properties answer for info.cpp; neither calls back into it.
    ("agent/core/info/error_severity.", "agent/core/info/info.h"),
    ("agent/core/info/properties.", "agent/core/info/info.h"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"(agent/core/[^"]+)"', re.M)
REGISTERED_TYPE = re.compile(r"^\s*\{'(.)',\s*(?:&|DriverKind::)", re.M)
# Production folders outside the agent core that ask what a driver type is, never compare one.
TYPE_ASKING_FOLDERS = ["agent/config", "agent/config_sheet"]
FAMILY_WORD = re.compile(r"familyCharacter\s*[!=<>]=|[!=<>]=\s*[\w.>-]*familyCharacter")


def family_characters(root):
    """The driver type characters of the registry's lines."""
    with open(os.path.join(root, "agent", "drivers", "registry.cpp"), encoding="utf-8") as f:
        return sorted(set(REGISTERED_TYPE.findall(f.read())))


def family_comparisons(path, text, letters, remedy="ask CoreCaps instead"):
    """Lines of text that compare a family character."""
    if not letters:
        return []
    chars = "".join(re.escape(c) for c in letters)
    literal = re.compile(rf"[!=]=\s*'[{chars}]'|'[{chars}]'\s*[!=]=|case\s+'[{chars}]'\s*:|\"[{chars}]{{2,}}\"")
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        if literal.search(code) or FAMILY_WORD.search(code):
            found.append(f"{path}:{number}: compares a driver type's character; {remedy}")
    return found


CHIP_RECORDS = re.compile(r"ChipRecord\s+\w+\[\]\s*=\s*\{(.*?)\n\};", re.S)
CHIP_ENTRY = re.compile(r"\{\s*\.name\s*=\s*\"([^\"]+)\"(.*?)\}", re.S)
STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
SEAM_INSTALL = re.compile(r"\bseams\.(\w+)\s*=(?!=)")
SEAM_USE = re.compile(r"\bseams\.(\w+)\b(?!\s*=(?!=))")


def chip_names(root):
    """(name, prefix) of every chip record under agent/drivers."""
    names = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "agent", "drivers")):
        dirnames[:] = [d for d in dirnames if d != "tests"]
        for name in filenames:
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for block in CHIP_RECORDS.findall(text):
                for chip, rest in CHIP_ENTRY.findall(block):
                    names.append((chip, re.search(r"\.namePrefix\s*=\s*true", rest) is not None))
    return sorted(set(names))


def chip_literals(path, text, names):
    """Lines of text whose string literals name a chip."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line if '"' in line.split("//", 1)[0] else line.split("//", 1)[0]
        for literal in STRING.findall(code):
            for chip, prefix in names:
                named = literal.startswith(chip) if prefix else re.search(
                    rf"(?<![A-Za-z0-9_]){re.escape(chip)}(?![A-Za-z0-9_])", literal, re.I)
                if named:
                    found.append(f"{path}:{number}: names the chip {chip}; ask the chip facade instead")
    return found


CAPS_NAME = re.compile(r'\.typeName\s*=\s*"([^"]+)"')
RDI_NAME = re.compile(r"\bRDI\w*")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
# In the sheet a family's own files (its pages and dialogs) may name it.
SHEET = "agent/config_sheet/"
SERVICES = ["agent/drivers/agent_services.h", "agent/core/base/host_services.h"]


def family_names(root):
    """The names of the core families, as their capability records give them (spaces dropped)."""
    names = set()
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "agent", "drivers")):
        dirnames[:] = [d for d in dirnames if d != "tests"]
        for name in filenames:
            if name.endswith(".h"):
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    names.update(n.replace(" ", "") for n in CAPS_NAME.findall(f.read()))
    return sorted(names)


def name_pattern(names):
    """A family name anywhere in a word, without case; a digit after it makes another name."""
    if not names:
        return None
    return re.compile("|".join(rf"{re.escape(n)}(?![0-9])" for n in names), re.I)


def family_words(path, text, pattern):
    """Lines of text that name a family (outside the RDI's own names)."""
    if pattern is None:
        return []
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        match = pattern.search(RDI_NAME.sub("", line))
        if match:
            found.append(f"{path}:{number}: names the core family {match.group(0)}; the family's records say what"
                         " it has of its own")
    return found


def family_own_file(path, names):
    """A file of the sheet named after a family: that family's own page or dialog."""
    base = os.path.basename(path).lower()
    return path.startswith(SHEET) and any(base.startswith(n.lower() + "_") for n in names)


def named_slots(path, text, pattern):
    """Identifiers of a services contract named after a family or a chip (comments aside)."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for word in IDENTIFIER.findall(line.split("//", 1)[0]):
            if pattern.search(word):
                found.append(f"{path}:{number}: {word} is named after a family or a chip; a family's settings go"
                             " through the services' familySettings")
    return found


def unit_of(path):
    return re.sub(r"\.(h|cpp|inc)$", "", path)


def cycles(graph):
    """Every include cycle of a graph (node -> targets), one line each."""
    found = []
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                found.append(" -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def seam_problems(texts):
    """Calls of a seam hook from a module below the one that installs it."""
    installer = {}
    for path, (module, text) in texts.items():
        for hook in SEAM_INSTALL.findall(text):
            installer.setdefault(hook, set()).add(module)
    found = []
    for path, (module, text) in texts.items():
        for number, line in enumerate(text.splitlines(), 1):
            for hook in SEAM_USE.findall(line.split("//", 1)[0]):
                for owner in installer.get(hook, ()):
                    if MODULE_ORDER.index(owner) > MODULE_ORDER.index(module):
                        found.append(f"{path}:{number}: module '{module}' calls the hook {hook}, which the higher "
                                     f"module '{owner}' installs")
    return found


def core_files(root):
    core = os.path.join(root, "agent", "core")
    for module in MODULE_ORDER:
        folder = os.path.join(core, module)
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames[:] = [d for d in dirnames if d != "tests"]
            for name in filenames:
                if name.endswith((".h", ".cpp", ".inc")):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), module


def type_asking_files(root):
    for folder in TYPE_ASKING_FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d != "tests"]
            for name in filenames:
                if name.endswith((".h", ".cpp", ".inc")):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def module_of(path):
    parts = path.split("/")
    return parts[2] if len(parts) > 3 and parts[2] in MODULE_ORDER else None


def check(root):
    errors = []
    graph = {}
    units = {}
    texts = {}
    files = dict(core_files(root))
    letters = family_characters(root)
    chips = chip_names(root)
    for path, module in files.items():
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        texts[path] = (module, text)
        errors.extend(family_comparisons(path, text, letters))
        errors.extend(chip_literals(path, text, chips))
        targets = INCLUDE.findall(text)
        graph[path] = [t for t in targets if t in files]
        unit = unit_of(path)
        units.setdefault(unit, set()).update(unit_of(t) for t in targets if t in files and unit_of(t) != unit)
        for target in targets:
            other = module_of(target)
            if other is None:
                if "/tests/" not in target:
                    errors.append(f"{path}: includes {target}, which is in no module")
                continue
            if MODULE_ORDER.index(other) > MODULE_ORDER.index(module):
                errors.append(f"{path}: module '{module}' includes {target} of the higher module '{other}'")
            for lower, higher in ONE_WAY:
                if path.startswith(lower) and target == higher:
                    errors.append(f"{path}: includes {target}, which stands on it")
    # Include cycles between files, and between units (a header merged with its source).
    errors.extend("include cycle: " + c for c in cycles(graph))
    errors.extend("include cycle of units: " + c for c in cycles({u: sorted(t) for u, t in units.items()}))
    errors.extend(seam_problems(texts))
    loose = [n for n in os.listdir(os.path.join(root, "agent", "core"))
             if n.endswith((".h", ".cpp", ".inc"))]
    for name in sorted(loose):
        errors.append(f"agent/core/{name}: not in a module folder")
    for path in sorted(type_asking_files(root)):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            errors.extend(family_comparisons(path, f.read(), letters, "ask the driver type (driver_types.h) instead"))
    errors.extend(family_name_problems(root, files))
    return errors


def family_name_problems(root, core):
    """Family names in the agent core, the configuration and the sheet, and named service slots."""
    names = family_names(root)
    pattern = name_pattern(names)
    errors = []
    paths = sorted(core) + sorted(p for p in type_asking_files(root) if not family_own_file(p, names))
    for path in paths:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            errors.extend(family_words(path, f.read(), pattern))
    slots = name_pattern(names + [chip for chip, _ in chip_names(root)])
    for path in SERVICES:
        full = os.path.join(root, path)
        if slots is not None and os.path.exists(full):
            with open(full, encoding="utf-8", errors="replace") as f:
                errors.extend(named_slots(path, f.read(), slots))
    return errors


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    errors = check(os.path.abspath(root))
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} layering or driver-type problem(s) in agent/core and the configuration")
        return 1
    print("agent/core: modules in layer order, no include cycles (files or units), no hook called from below its"
          " module, no chip named, no driver type character compared, no core family named; nor in the"
          " configuration and its sheet (but a family's own pages); no service slot named after a family or chip")
    return 0


if __name__ == "__main__":
    sys.exit(main())
