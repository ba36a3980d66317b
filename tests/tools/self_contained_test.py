#!/usr/bin/env python3
"""tools/self_contained.py fails on a source or header that compiles only after another file's includes,
and passes a tree where each file includes what it uses."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "self_contained.py")
COMPILER = os.environ.get("CXX", "c++")


def tree(files):
    """A source tree and its compile_commands.json (one object per file), in a temporary folder."""
    top = tempfile.mkdtemp(prefix="q7-self-contained-")
    src = os.path.join(top, "src")
    for rel, text in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    build = os.path.join(top, "build")
    os.makedirs(build)
    entries = [{"directory": build, "file": os.path.join(src, rel),
                "command": "%s -std=c++20 -I%s -o %s.o -c %s" % (COMPILER, src, rel, os.path.join(src, rel))}
               for rel in files if rel.endswith(".cpp")]
    with open(os.path.join(build, "compile_commands.json"), "w") as f:
        json.dump(entries, f)
    return src, build


def check(files):
    src, build = tree(files)
    p = subprocess.run([sys.executable, SCRIPT, build, "--src", src, "-j", "2"], capture_output=True, text=True)
    return p.returncode, p.stdout


NAMES = "#pragma once\n#include <string>\nnamespace a { std::string name(); }\n"


class SelfContained(unittest.TestCase):
    def test_each_file_includes_what_it_uses(self):
        code, out = check({
            "a/names.h": NAMES,
            "a/names.cpp": '#include "a/names.h"\nnamespace a { std::string name() { return "x"; } }\n',
            "a/user.cpp": '#include "a/names.h"\nint size() { return static_cast<int>(a::name().size()); }\n',
        })
        self.assertEqual(code, 0, out)

    def test_a_source_that_leans_on_another_files_include_fails(self):
        # In a batch after names.cpp this compiles; alone it does not.
        code, out = check({
            "a/names.h": NAMES,
            "a/names.cpp": '#include "a/names.h"\nnamespace a { std::string name() { return "x"; } }\n',
            "a/user.cpp": 'int size() { return static_cast<int>(a::name().size()); }\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("src/a/user.cpp does not compile on its own", out)
        self.assertNotIn("names.cpp does not", out)

    def test_a_header_without_its_own_includes_fails(self):
        # No source includes view.h first, so it is compiled alone.
        code, out = check({
            "a/view.h": "#pragma once\ninline std::size_t width(const std::string& s) { return s.size(); }\n",
            "a/user.cpp": '#include <string>\n#include "a/view.h"\nint w() { return static_cast<int>(width("ab")); }\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("src/a/view.h does not compile on its own", out)
        self.assertNotIn("user.cpp does not", out)


if __name__ == "__main__":
    unittest.main()
