#!/usr/bin/env python3
"""Checks the include layers of the production code.

Reads every #include "..." of the tracked C/C++ sources outside tests, benchmarks and fuzz
drivers, maps both ends to a unit of LAYERS and reports
  - an include from a unit to a unit that is not below it (a higher tier, a peer of the same
    tier, or the other side of the tree),
  - an include that KEPT_APART forbids though the tiers allow it,
  - include cycles between units,
  - sources in a folder that LAYERS does not place.

Usage: check_layers.py [--root DIR] [--enforce UNIT ...]
Without --enforce every finding fails the run. With --enforce only the findings whose including
unit lies under one of the given folders fail it; the others are still printed, as notes.
"""
import argparse
import os
import re
import subprocess
import sys

# The layers, lowest first: (side, units of the tier). This table is the one place where the
# order is written. A unit includes its own headers and those of units in lower tiers of its own
# side or of the "base" side; units of one tier are peers and do not include each other; "top"
# units may include any lower tier of any side.
# A tier may name a third element, a folder: its units are then included only from units under
# that folder.
# A unit is a folder (covering its subfolders unless they are units of their own), a folder
# followed by "/*" (each subfolder not placed by an earlier tier is a unit of its own, a peer of
# the others), or a file stem
# such as "agent/drivers/registry" (registry.h and registry.cpp).
LAYERS = [
    ("base", ["platform", "clx", "protocol", "rdi"]),
    # The module server plug-in: built on the configuration library and the RDI headers only. The
    # channel viewer shipped with the agent (its plug-in library and its window): on the RDI
    # headers and the platform only, never the agent's internals.
    ("plugin", ["rdi/agentmux", "agent/viewer"]),
    ("server", ["vtarget/cpu", "vtarget/profiles"]),
    ("server", ["vtarget"]),
    ("server", ["vtarget/cores"]),
    ("server", ["server/engine"]),
    ("server", ["server/engine/service"]),
    ("server", ["server/shell"]),
    # The server's window (Qt), over the shell's document and notifications.
    ("server", ["server/gui"]),
    ("agent", ["agent/ppd"]),
    # Settings contexts and toolconf keys: built on clx, platform and the driver files only.
    ("agent", ["agent/config"]),
    # The configuration sheet plug-in (Qt widgets): on the settings contexts only.
    ("agent", ["agent/config_sheet"]),
    ("agent", ["agent/local"]),
    ("agent", ["agent/tapclient"]),
    # Driver contracts: the generic-operations and cp15 tables, the agent-core services.
    ("agent", ["agent/drivers"]),
    # The cache and MMU tables of the core types, reached only through the cp15 table registry.
    ("agent", ["agent/drivers/cache"], "agent/drivers/cp15_registry"),
    # The cp15 table registry (family and driver-image flags -> table), which the families call.
    ("agent", ["agent/drivers/cp15_registry"]),
    # What every family shares: the error rule and the common generic operations.
    ("agent", ["agent/drivers/common"], "agent/drivers"),
    # One folder per family; families build on the contracts, never on each other, and the rest
    # of the agent reaches them through the contracts and the registry.
    ("agent", ["agent/drivers/*"], "agent/drivers"),
    # The family registry is the one place that knows every family.
    ("agent", ["agent/drivers/registry"]),
    # The trace router (the edge keeps its one record) and the trace macrocell's registers over the
    # driver contracts.
    ("agent", ["agent/trace"]),
    ("agent", ["agent/core"]),
    # Library entry.
    ("agent", ["agent"]),
    ("top", ["host", "tools"]),
]

# Folders that a unit (with its subfolders) never includes from though they lie below it: (unit,
# folder, why). It reaches them through a neighbour instead.
KEPT_APART = [
    # The window asks its document (server/shell/document.h) for all it wants of the engine.
    ("server/gui", "server/engine", "the window goes through its document"),
]

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
# Path parts and file names that mark code outside production.
NON_PRODUCTION_DIRS = {"tests", "bench", "cmake"}
NON_PRODUCTION_FILE = re.compile(r"(_test|_bench|_fuzz|fuzz_.*)\.(c|cc|cpp|h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class Layers:
    def __init__(self, table, dirs, apart=()):
        self.apart = list(apart)
        self.tier = {}  # unit -> tier index
        self.side = {}  # unit -> side
        self.only_from = {}  # unit -> folder whose units alone may include it
        for index, (side, units, *only_from) in enumerate(table):
            for unit in units:
                if unit.endswith("/*"):
                    base = unit[:-2]
                    for d in dirs:
                        if os.path.dirname(d) == base and d not in self.tier:  # placed on its own
                            self.tier[d], self.side[d] = index, side
                            if only_from:
                                self.only_from[d] = only_from[0]
                    continue
                self.tier[unit], self.side[unit] = index, side
                if only_from:
                    self.only_from[unit] = only_from[0]

    def unit_of(self, path):
        """The unit of a source path, or None when LAYERS does not place it."""
        stem = os.path.splitext(path)[0]
        if stem in self.tier:
            return stem
        d = os.path.dirname(path)
        while d:
            if d in self.tier:
                return d
            d = os.path.dirname(d)
        return None

    def kept_apart(self, src, dst):
        """Why src never includes dst, when KEPT_APART says so; else None."""
        for unit, folder, reason in self.apart:
            if under(src, unit) and under(dst, folder):
                return reason
        return None

    def why(self, src, dst):
        if self.kept_apart(src, dst):
            return self.kept_apart(src, dst)
        if self.only_from.get(dst) and not under(src, self.only_from[dst]):
            return f"reached only from {self.only_from[dst]}"
        if self.tier[dst] == self.tier[src]:
            return "a peer in the same tier"
        if self.tier[dst] > self.tier[src]:
            return "a higher tier"
        return f"the {self.side[dst]} side"

    def allowed(self, src, dst):
        if src == dst:
            return True
        ts, td = self.tier[src], self.tier[dst]
        if td >= ts or self.kept_apart(src, dst):
            return False
        owner = self.only_from.get(dst)
        if owner and not under(src, owner):
            return False
        s, t = self.side[src], self.side[dst]
        return s == "top" or t == "base" or s == t


def under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def is_production(path):
    parts = path.split("/")
    if any(p in NON_PRODUCTION_DIRS for p in parts[:-1]):
        return False
    return not NON_PRODUCTION_FILE.search(parts[-1])


def tracked_sources(root):
    out = subprocess.run(["git", "-C", root, "ls-files"], check=True, capture_output=True, text=True).stdout
    return [p for p in out.split() if p.endswith(SOURCE_SUFFIXES) and is_production(p)]


def resolve(root, including, name):
    """The tree path of an included file, or None for a header outside the tree (generated ones)."""
    for candidate in (name, os.path.join(os.path.dirname(including), name)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def find_cycles(edges):
    """Strongly connected components with more than one unit (Tarjan)."""
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {d for ds in edges.values() for d in ds})

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    for v in nodes:
        if v not in index:
            visit(v)
    return result


def check(root, enforce):
    sources = tracked_sources(root)
    dirs = {os.path.dirname(p) for p in sources}
    layers = Layers(LAYERS, dirs, KEPT_APART)
    findings = []  # (including unit, text)
    edges = {}
    for path in sources:
        src = layers.unit_of(path)
        if src is None:
            findings.append((os.path.dirname(path), f"{path}: folder not placed in LAYERS"))
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, path, m.group(1))
                if target is None:
                    continue
                dst = layers.unit_of(target)
                if dst is None or dst == src:
                    continue
                edges.setdefault(src, set()).add(dst)
                if not layers.allowed(src, dst):
                    findings.append((src, f"{path}:{number}: {src} includes {target} of {dst}: {layers.why(src, dst)}"))
    for cycle in find_cycles(edges):
        for unit in cycle:
            findings.append((unit, f"include cycle between units: {' <-> '.join(cycle)} (seen from {unit})"))

    def enforced(unit):
        if not enforce:
            return True
        return any(under(unit, e) for e in enforce)

    failed = 0
    for unit, text in findings:
        if enforced(unit):
            print(f"error: {text}")
            failed += 1
        else:
            print(f"note: {text}")
    print(f"{len(sources)} production sources, {len(findings)} findings, {failed} in enforced folders")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--enforce", nargs="+", metavar="UNIT",
                        help="fail only on findings from these folders (and their subfolders)")
    args = parser.parse_args()
    return check(os.path.abspath(args.root), args.enforce)


if __name__ == "__main__":
    sys.exit(main())
