#!/usr/bin/env python3
"""One-way dependencies between the folders of src/.

Each folder of src/ is a library (src/sync/<x> counts as its own folder). An include of another folder's
header is a dependency; dependencies must never come back round. Prints every include cycle it finds with
the include lines that make it, and exits 1 when there is one.

Usage: python3 tools/layering.py [SRC]   (default: src)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def folder_of(rel):
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "sync" and len(parts) > 2:
        return "sync/" + parts[1]
    return parts[0]


def scan(root):
    """Returns {folder: {other folder: first 'file:line' that includes it}}."""
    deps = {}
    for here, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(here, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            mine = folder_of(rel)
            if mine is None:
                continue
            deps.setdefault(mine, {})
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # Includes are written from src/; a bare name is a sibling in the same folder.
                    resolved = None
                    for candidate in (os.path.join(root, target), os.path.join(here, target)):
                        if os.path.isfile(candidate):
                            resolved = os.path.relpath(candidate, root).replace(os.sep, "/")
                            break
                    if resolved is None:
                        continue  # a generated or system header
                    theirs = folder_of(resolved)
                    if theirs and theirs != mine:
                        deps[mine].setdefault(theirs, f"{rel}:{number}")
    return deps


def cycles(deps):
    """Every elementary cycle found by a depth-first walk, each reported once (from its smallest folder)."""
    found = set()
    out = []
    for start in sorted(deps):
        stack = [(start, iter(sorted(deps.get(start, {}))))]
        path = [start]
        while stack:
            node, children = stack[-1]
            step = next(children, None)
            if step is None:
                stack.pop()
                path.pop()
                continue
            if step == start:
                key = tuple(path)
                if min(path) == start and key not in found:
                    found.add(key)
                    out.append(list(path))
                continue
            if step in path or step < start:
                continue
            path.append(step)
            stack.append((step, iter(sorted(deps.get(step, {})))))
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    deps = scan(root)
    bad = cycles(deps)
    for cycle in bad:
        ring = cycle + [cycle[0]]
        print("cycle: " + " -> ".join(ring))
        for a, b in zip(ring, ring[1:]):
            print(f"    {a} -> {b}: {deps[a][b]}")
    edges = sum(len(v) for v in deps.values())
    print(f"layering: {len(deps)} folders, {edges} dependencies, {len(bad)} cycles")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
