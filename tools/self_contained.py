#!/usr/bin/env python3
"""Every source of src/ compiles on its own, as the program's own build compiles it.

The test build compiles sources in unity batches, where a file can lean on a header that an earlier file
of its batch included; the program's build (scripts/run) compiles one object per file and then fails.
This check runs the compiler's syntax-only pass over each source of src/ with its own compile command
from a build configured one object per file, and over each header that no source of the same name
includes first (a source that includes its own header first already proves the header stands alone).

Usage: python3 tools/self_contained.py BUILD_DIR [-j N] [--src DIR]
  BUILD_DIR holds compile_commands.json of a build configured without -DQ7_UNITY=ON; --src names the
  source folder to check (default: src of this checkout).
Prints each file that does not compile alone with the compiler's first errors; exits 1 when there is one.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def first_include(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                return m.group(1)
    return None


def syntax_only(args):
    """The compile command without its output: -fsyntax-only, nothing written."""
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-MF") or a.startswith("-MT") or a.startswith("-MQ"):
            continue
        out.append(a)
    return out + ["-fsyntax-only"]


def run(cmd, directory, stdin=None):
    p = subprocess.run(cmd, cwd=directory, input=stdin, capture_output=True, text=True)
    if p.returncode == 0:
        return None
    errors = [l for l in p.stderr.splitlines() if "error" in l]
    return "\n".join((errors or p.stderr.splitlines())[:4])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)) or 2)
    ap.add_argument("--src", default=os.path.join(os.path.dirname(__file__), "..", "src"))
    opts = ap.parse_args()

    src = os.path.abspath(opts.src)
    root = os.path.dirname(src)
    with open(os.path.join(opts.build, "compile_commands.json")) as f:
        entries = json.load(f)

    jobs = []  # (name, command, directory, stdin)
    proven = set()
    flags_of_dir = {}
    for e in entries:
        path = os.path.abspath(os.path.join(e["directory"], e["file"]))
        if not path.startswith(src + os.sep) or not path.endswith(".cpp"):
            continue
        if "/unity/" in path:
            sys.exit("self_contained.py: %s is a unity build; configure one object per file" % opts.build)
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        cmd = syntax_only(args)
        rel = os.path.relpath(path, root)
        jobs.append((rel, cmd, e["directory"], None))
        own = os.path.splitext(os.path.relpath(path, src))[0] + ".h"
        if first_include(path) == own:
            proven.add(own)
        flags_of_dir.setdefault(os.path.dirname(path), (cmd[:-1], e["directory"]))

    any_flags = next(iter(flags_of_dir.values()), None)
    for here, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(".h"):
                continue
            rel_src = os.path.relpath(os.path.join(here, name), src)
            if rel_src in proven:
                continue
            found = flags_of_dir.get(here) or any_flags
            if not found:
                continue
            args, directory = found
            # The flags of a source beside the header, with the source itself replaced by standard input.
            cmd = [a for a in args if not a.endswith(".cpp")] + ["-x", "c++", "-", "-fsyntax-only"]
            jobs.append((os.path.join("src", rel_src), cmd, directory, '#include "%s"\n' % rel_src))

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.j) as pool:
        results = pool.map(lambda j: (j[0], run(j[1], j[2], j[3])), jobs)
        for name, err in results:
            if err:
                failed.append(name)
                print("%s does not compile on its own:\n%s\n" % (name, err), flush=True)
    print("self_contained: %d sources and headers checked, %d do not compile on their own" % (len(jobs), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
