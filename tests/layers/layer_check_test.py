#!/usr/bin/env python3
"""The layer check on small trees made for each case: what it allows, and the
tables and includes it refuses."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "layer_check.py")

LAYERS = "layer corvlib\nlayer server/utils\nlayer server/config\nlayer server/proxy/request\n"
# A clean tree: config includes utils and corvlib, the request room config.
FILES = {
    "corvlib/include/corvlib/list.h": "",
    "server/utils/log.h": '#include "corvlib/list.h"\n',
    "server/config/config.h": '#include "server/utils/log.h"\n#include <stdio.h>\n',
    "server/config/config.cc": '#include "server/config/config.h"\n#include "config.h"\n',
    "server/proxy/request/reply.cc": '#include "server/config/config.h"\n',
}
EDGES = ("server/utils -> corvlib\nserver/config -> server/utils\n"
         "server/proxy/request -> server/config\n")


def run(table, extra_files=None):
    with tempfile.TemporaryDirectory() as root:
        files = dict(FILES)
        files.update(extra_files or {})
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        with open(os.path.join(root, "layers.table"), "w") as f:
            f.write(table)
        done = subprocess.run([sys.executable, CHECK, "--table", os.path.join(root, "layers.table"), root],
                              capture_output=True, text=True)
        return done.returncode, done.stdout


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        wrong_way = {"server/utils/log.cc": '#include "server/config/config.h"\n'}
        cases = [
            # (what, table, extra files, exit code, text the output must hold)
            ("a clean tree", LAYERS + EDGES, None, 0, "3 edges between 4 folders, all allowed"),
            ("a new wrong-way include", LAYERS + EDGES, wrong_way, 1,
             "server/utils -> server/config is not an allowed edge; included at:\n    server/utils/log.cc:1"),
            ("an upward edge without its comment", LAYERS + EDGES + "server/utils -> server/config\n", wrong_way, 1,
             "server/utils -> server/config does not go down the layers and says not why"),
            ("an upward edge that says why", LAYERS + EDGES + "server/utils -> server/config  # logging reads it\n",
             wrong_way, 0, "4 edges between 4 folders, all allowed"),
            ("a listed edge no include uses", LAYERS + EDGES + "server/proxy/request -> server/utils\n", None, 1,
             "server/proxy/request -> server/utils is listed but no include uses it"),
            ("a folder in no layer", LAYERS + EDGES, {"server/auth/x.cc": '#include "server/utils/log.h"\n'}, 1,
             "server/auth is in no layer of layers.table"),
        ]
        for what, table, extra, code, text in cases:
            with self.subTest(what):
                rc, out = run(table, extra)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)


def archive(root, name, source):
    c = os.path.join(root, name + ".c")
    o = os.path.join(root, name + ".o")
    a = os.path.join(root, "lib" + name + ".a")
    with open(c, "w") as f:
        f.write(source)
    subprocess.run(["cc", "-c", c, "-o", o], check=True)
    subprocess.run(["ar", "rcs", a, o], check=True)
    return a


class LinkCheck(unittest.TestCase):
    def test_cases(self):
        table = ("layer server/utils\nlayer server/config\n"
                 "server/config -> server/utils\n")
        cases = [
            # (what, source of utils, source of config, exit code, text)
            ("config takes from utils", "int low(void) { return 1; }\n",
             "int low(void);\nint high(void) { return low(); }\n", 0, "1 links between folders' libraries"),
            ("utils takes from config by a declaration of its own",
             "int high(void);\nint low(void) { return high(); }\n",
             "int low(void);\nint high(void) { return low(); }\n", 1,
             "server/utils -> server/config is not an allowed edge; its library takes:\n    high"),
        ]
        for what, utils, config, code, text in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                listing = os.path.join(root, "libraries.txt")
                with open(listing, "w") as f:
                    f.write("server/utils %s\n" % archive(root, "utils", utils))
                    f.write("server/config %s\n" % archive(root, "config", config))
                with open(os.path.join(root, "layers.table"), "w") as f:
                    f.write(table)
                done = subprocess.run([sys.executable, CHECK, "--table", os.path.join(root, "layers.table"),
                                       "--libraries", listing], capture_output=True, text=True)
                self.assertEqual(done.returncode, code, done.stdout)
                self.assertIn(text, done.stdout)


if __name__ == "__main__":
    unittest.main()
