#!/usr/bin/env python3
"""Checks that the module's, the host formats' and the simulator's folders include one way down.

Every folder of peim/, formats/ and sim/ has a floor: a file may include its own folder and the folders the table
below lets it use, nothing else (no folder of a higher floor, no folder beside it on its floor, nothing
of tools/). The folders of a tree must also include each other without a cycle. Reads the quoted
includes of every .h and .cpp file; prints one line per include that breaks a rule and exits 1, or
exits 0 when every include keeps to its floor.

Usage: check_floors.py [SOURCE_ROOT]
"""

import re
import sys
from pathlib import Path

# The module (README: What is here): its PI types and the hardware facade at the bottom, then the support
# routines, the services, the subsystems (which include each other, without a cycle), and the entry
# point's frame on top.
PEIM_BELOW_SUBSYSTEMS = {"pi", "cpu", "support", "services"}
PEIM_SUBSYSTEMS = {"processor", "policy", "ec", "security"}
PEIM = {
    "pi": set(),
    "cpu": set(),
    "support": {"pi"},
    "services": {"pi", "cpu", "support"},
    **{name: PEIM_BELOW_SUBSYSTEMS | (PEIM_SUBSYSTEMS - {name}) for name in PEIM_SUBSYSTEMS},
    "frame": PEIM_BELOW_SUBSYSTEMS | PEIM_SUBSYSTEMS,
}

# The simulator (sim/README.md): the machine is the ground; devices and the PEI foundation stand on it
# side by side; what a boot reports stands on the foundation; the other firmware modules on all of
# those; one boot's assembly above them, and the image engine (the shipped image run in a CPU emulator
# through that boot) on top. Every floor may include the module (peim/) and the host formats (formats/).
SIM = {
    "machine": set(),
    "devices": {"machine"},
    "foundation": {"machine"},
    "reports": {"machine", "foundation"},
    "modules": {"machine", "devices", "foundation", "reports"},
    "boot": {"machine", "devices", "foundation", "reports", "modules"},
    "engine": {"machine", "devices", "foundation", "reports", "modules", "boot"},
}

# Host-side readers of binary formats (the PE32/TE reader): below the simulator and the tools, including
# nothing of the module, the simulator or the tools.
FORMATS = {
    "image": set(),
}

# Headers the build writes (build settings), which include nothing of either tree.
GENERATED = {"generated"}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.MULTILINE)


def source_files(tree):
    return sorted(p for p in tree.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())


def folder_of_include(include, own_folder):
    """The folder an include names: its first part, or the file's own folder for a bare name."""
    parts = include.split("/")
    return parts[0] if len(parts) > 1 else own_folder


def check_tree(root, name, rules, lower_trees):
    """Problems of one tree (peim or sim), and the include graph between its folders."""
    problems = []
    graph = {folder: set() for folder in rules}
    tree = root / name
    for path in source_files(tree):
        relative = path.relative_to(root)
        parts = path.relative_to(tree).parts
        if len(parts) < 2:
            continue  # a file at the top of the tree belongs to no floor
        folder = parts[0]
        if folder not in rules:
            problems.append(f"{relative}: folder '{folder}/' has no floor in scripts/check_floors.py")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            include = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            target = folder_of_include(include, folder)
            if target == folder or target in GENERATED:
                continue
            if target in rules:
                graph[folder].add(target)
                if target not in rules[folder]:
                    allowed = "".join(f", {other}/" for other in sorted(rules[folder]))
                    problems.append(f"{relative}:{line}: includes \"{include}\": {name}/{folder}/ may include "
                                    f"only {name}/{folder}/{allowed}")
            elif any(target in lower for lower in lower_trees):
                continue  # the module, below the simulator
            else:
                problems.append(f"{relative}:{line}: includes \"{include}\", which is of no floor "
                                f"{name}/{folder}/ may use")
    return problems, graph


def cycles(graph):
    """Every cycle of the folder graph, each as the list of folders around it."""
    found = []
    state = {}  # folder -> 1 while on the path, 2 when done

    def visit(folder, path):
        state[folder] = 1
        path.append(folder)
        for target in sorted(graph[folder]):
            if state.get(target) == 1:
                found.append(path[path.index(target):] + [target])
            elif target not in state:
                visit(target, path)
        path.pop()
        state[folder] = 2

    for folder in sorted(graph):
        if folder not in state:
            visit(folder, [])
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = []
    for name, rules, lower in (("peim", PEIM, []), ("formats", FORMATS, []), ("sim", SIM, [PEIM, FORMATS])):
        tree_problems, graph = check_tree(root, name, rules, lower)
        problems += tree_problems
        for cycle in cycles(graph):
            problems.append(f"{name}/: the folders include each other in a cycle: {' -> '.join(cycle)}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the floors (see sim/README.md and the README's What is here)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
