#!/usr/bin/env python3
"""The layer check: every #include of the engine's folders against the table
of allowed folder-to-folder edges (scripts/layers.table).

The table gives the layers, lowest first, and one line per allowed edge
("from -> to"). An edge that does not go down the layers (up, or within
its own layer) is an exception: its line must say why, in a comment. The check fails on an include that makes an edge
the table does not allow, on an exception without its comment, and on an
edge of the table that no include uses any more (so the table stays what the
tree is).

With --libraries FILE (lines "folder static-library", which the build
writes) it checks the links instead: every symbol a folder's library takes
from another folder's library must follow an edge of the table, so that no
folder reaches above itself by a declaration of its own either.

Usage: layer_check.py [--table FILE] [SOURCE_DIR]
       layer_check.py [--table FILE] --libraries FILE
(default: scripts/layers.table, and the tree this script is in)
"""
import os
import re
import subprocess
import sys

# The folders whose includes are read, below the source tree.
ROOTS = ("server", "corvlib", "httpdapi", "snmpsdk", "host")
SOURCES = (".cc", ".c", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of_file(rel):
    """The folder a source file belongs to: corvlib and httpdapi are one
    folder each, whatever their inner layout; anything else is the file's
    directory."""
    top = rel.split("/", 1)[0]
    if top in ("corvlib", "httpdapi"):
        return top
    return os.path.dirname(rel)


def folder_of_include(name, including):
    """The folder an include names: "corvlib/..." (the library's include
    path), a path from the top of the tree, or a bare name of the including
    file's own folder."""
    if "/" not in name:
        return including
    if name.startswith("corvlib/"):
        return "corvlib"
    top = name.split("/", 1)[0]
    if top in ("httpdapi",):
        return top
    return os.path.dirname(name)


def read_table(path):
    layers, edges, problems = [], {}, []
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        text, _, comment = raw.partition("#")
        text, comment = text.strip(), comment.strip()
        if not text:
            continue
        words = text.split()
        where = "%s:%d" % (os.path.basename(path), number)
        if words[0] == "layer":
            if len(words) < 2:
                problems.append("%s: a layer without folders" % where)
            layers.append(words[1:])
        elif len(words) == 3 and words[1] == "->":
            key = (words[0], words[2])
            if key in edges:
                problems.append("%s: %s -> %s is listed twice" % (where, key[0], key[1]))
            edges[key] = (where, comment)
        else:
            problems.append("%s: neither a layer nor an edge: %s" % (where, text))
    return layers, edges, problems


def scan(source):
    """Every edge the includes make: {(from, to): [file:line, ...]}."""
    found = {}
    for root in ROOTS:
        for directory, _, files in os.walk(os.path.join(source, root)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(directory, name)
                rel = os.path.relpath(path, source)
                src = folder_of_file(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        dst = folder_of_include(m.group(1), src)
                        if dst != src:
                            found.setdefault((src, dst), []).append("%s:%d" % (rel, number))
    return found


def symbols(library, undefined):
    """The symbols a static library defines (external ones) or needs."""
    args = ["nm", "-u"] if undefined else ["nm", "--defined-only"]
    out = subprocess.run(args + [library], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        words = line.split()
        if undefined and len(words) == 2 and words[0] == "U":
            found.add(words[1])
        elif not undefined and len(words) == 3 and words[1] in "TDBRVWG":
            found.add(words[2])
    return found


def demangled(name):
    return subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip() or name


def check_links(listing, edges):
    """Problems of the links: a symbol one folder's library takes from
    another's along no edge of the table."""
    libraries = [line.split() for line in open(listing) if line.strip()]
    owner = {}
    for folder, library in libraries:
        for name in symbols(library, False):
            owner.setdefault(name, folder)
    taken = {}
    for folder, library in libraries:
        for name in symbols(library, True):
            other = owner.get(name)
            if other and other != folder:
                taken.setdefault((folder, other), set()).add(name)
    problems = []
    for (src, dst), names in sorted(taken.items()):
        if (src, dst) not in edges:
            listed = "\n".join("    " + demangled(n) for n in sorted(names)[:5])
            problems.append("%s -> %s is not an allowed edge; its library takes:\n%s" % (src, dst, listed))
    return problems, len(taken)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    table = os.path.join(here, "layers.table")
    if len(args) >= 2 and args[0] == "--table":
        table, args = args[1], args[2:]
    layers, edges, problems = read_table(table)
    if len(args) == 2 and args[0] == "--libraries":
        found, count = check_links(args[1], edges)
        for p in problems + found:
            print("layer check: " + p)
        if problems or found:
            print("layer check: %d problem(s)" % len(problems + found))
            return 1
        print("layer check: %d links between folders' libraries, all along allowed edges" % count)
        return 0
    source = os.path.abspath(args[0]) if args else os.path.dirname(here)
    rank = {}
    for level, folders in enumerate(layers):
        for folder in folders:
            if folder in rank:
                problems.append("%s: %s is in two layers" % (os.path.basename(table), folder))
            rank[folder] = level

    found = scan(source)
    for (src, dst), sites in sorted(found.items()):
        for end in (src, dst):
            if end not in rank:
                problems.append("%s is in no layer of %s (%s)" % (end, os.path.basename(table), sites[0]))
        if (src, dst) not in edges:
            listed = "\n".join("    " + s for s in sites[:5])
            problems.append("%s -> %s is not an allowed edge; included at:\n%s" % (src, dst, listed))
    for (src, dst), (where, comment) in sorted(edges.items()):
        if (src, dst) not in found:
            problems.append("%s: %s -> %s is listed but no include uses it" % (where, src, dst))
        elif src in rank and dst in rank and rank[dst] >= rank[src] and not comment:
            problems.append("%s: %s -> %s does not go down the layers and says not why" % (where, src, dst))

    for p in problems:
        print("layer check: " + p)
    if problems:
        print("layer check: %d problem(s)" % len(problems))
        return 1
    print("layer check: %d edges between %d folders, all allowed" % (len(found), len(rank)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
