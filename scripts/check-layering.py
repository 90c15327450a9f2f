#!/usr/bin/env python3
"""Fails when an #include goes against the layering docs/architecture.md draws.

Every quoted #include of our own sources is resolved the way the compiler
resolves it (the including file's folder first, then the include roots) and
the edge between the two files' folders is checked against RULES. Folders
inside core/ and platform/ must also form no cycle among themselves, so that
each can be read, built and tested with only what lies below it.

Usage: scripts/check-layering.py [ROOT]   (ROOT defaults to the repository)
Exit status 0 when clean, 1 with one line per offending include otherwise.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), ".."))

# Where quoted includes are looked up after the including file's own folder,
# in the order the build gives them.
INCLUDE_ROOTS = ["core", ".", "cli", "desktop", "updater", "tests"]

SOURCE_DIRS = ["core", "platform", "controller", "service", "cli", "desktop", "updater",
               "tools"]

# The seam between the portable core and the operating systems: the backend
# interfaces and the registry that hands out the running platform's backends.
SEAM = ("platform/backends/", "platform/platform_dispatch.")

# Layer of a file: the first matching prefix wins.
LAYERS = [
    ("core/utils/", "base"),
    (SEAM[0], "seam"),
    (SEAM[1], "seam"),
    ("core/", "core"),
    ("platform/", "platform"),
    ("controller/", "controller"),
    ("service/", "service"),
    ("cli/", "cli"),
    ("desktop/", "desktop"),
    ("updater/", "updater"),
    ("tools/", "tools"),
]

# Which layers each layer may include. The three programs are each other's
# strangers: the command line and the window never reach the service's
# controller, and the updater reaches neither of them.
RULES = {
    "base": {"base"},
    "seam": {"base", "core", "seam"},
    "core": {"base", "core", "seam"},
    "platform": {"base", "core", "seam", "platform"},
    "controller": {"base", "core", "seam", "platform", "controller"},
    "service": {"base", "core", "seam", "platform", "controller", "service"},
    "cli": {"base", "core", "seam", "platform", "cli"},
    "desktop": {"base", "core", "seam", "platform", "cli", "desktop"},
    "updater": {"base", "core", "seam", "platform", "updater"},
    "tools": {"base", "core", "seam", "platform", "tools"},
}

# Platform folders: one operating system each, plus the POSIX code the Unix
# ones share. An OS folder may use its own code and posix/, never another OS's.
OS_FOLDERS = {"platform/linux/", "platform/darwin/", "platform/windows/", "platform/posix/"}
OS_MAY_USE = {
    "platform/linux/": {"platform/linux/", "platform/posix/"},
    "platform/darwin/": {"platform/darwin/", "platform/posix/"},
    "platform/windows/": {"platform/windows/"},
    "platform/posix/": {"platform/posix/"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".mm", ".ui.h")


def layer_of(path):
    for prefix, layer in LAYERS:
        if path.startswith(prefix):
            return layer
    return None


def os_folder_of(path):
    for folder in OS_FOLDERS:
        if path.startswith(folder):
            return folder
    return None


def folder_of(path):
    """The unit of the cycle check: core/<x>/ and platform/<x>/, else the top folder."""
    if path.startswith(SEAM):
        return "platform/seam"
    parts = path.split("/")
    if parts[0] in ("core", "platform") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def resolve(including, name):
    here = os.path.dirname(including)
    for base in [here] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def sources():
    for top in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def find_cycle(graph):
    """One cycle of the folder graph as a list, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    problems = []
    graph = {}
    witness = {}
    for path in sources():
        layer = layer_of(path)
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(path, match.group(1))
                if target is None or target == path:
                    continue  # a generated or third-party header
                target_layer = layer_of(target)
                if target_layer is None:
                    continue
                where = f"{path}:{number}: includes {match.group(1)}"
                if layer and target_layer not in RULES[layer]:
                    problems.append(f"{where}: {layer} may not use {target_layer}")
                mine, theirs = os_folder_of(path), os_folder_of(target)
                if mine and theirs and theirs not in OS_MAY_USE[mine]:
                    problems.append(f"{where}: {mine} may not use {theirs}")
                a, b = folder_of(path), folder_of(target)
                if a != b and a.split("/")[0] in ("core", "platform") and \
                        b.split("/")[0] in ("core", "platform"):
                    graph.setdefault(a, set()).add(b)
                    witness.setdefault((a, b), where)
    cycle = find_cycle(graph)
    if cycle:
        problems.append("folders include each other in a cycle: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            problems.append("  " + witness[(a, b)])
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} problem(s); see docs/architecture.md", file=sys.stderr)
        return 1
    print("layering: every include follows docs/architecture.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
