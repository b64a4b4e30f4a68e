#!/usr/bin/env python3
"""Checks that the folders under src/ include each other one way only.

Every `#include "..."` under src/ is read and mapped from the including file's folder to the
included file's folder:
  src/platform, src/common, src/api          one node each
  src/app/<subsystem>, src/inbox_gui/<area>  one node each
  a file directly under src/ (a program)     a node of its own
An include inside one folder is no edge. The check fails (exit 1) and prints the loop when the
folder graph has one. With --leaves, tests/, bench/ and fuzz/ are read as well: they may include
anything under src/, and src/ must include nothing of theirs.

Usage: check_include_layers.py [-v] [--leaves] [source_dir]
  -v        print every edge, with one include that makes it
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".ipp", ".inc")
SPLIT_FOLDERS = ("app", "inbox_gui")  # folders whose subfolders are nodes of their own
LEAF_ROOTS = ("tests", "bench", "fuzz")


def node_of(rel_path):
    """The node of a path relative to the source dir ("src/app/ksef/x.hpp" -> "app/ksef")."""
    parts = rel_path.split("/")
    root = parts[0]
    if root in LEAF_ROOTS:
        return "/".join(parts[:2]) if len(parts) > 2 else root
    inner = parts[1:]
    if len(inner) == 1:
        return "src/" + inner[0]
    if inner[0] in SPLIT_FOLDERS and len(inner) > 2:
        return inner[0] + "/" + inner[1]
    return inner[0]


def source_files(source_dir, top):
    base = os.path.join(source_dir, top)
    for folder, dirs, files in os.walk(base):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), source_dir).replace(os.sep, "/")


def resolve(source_dir, including, target):
    """The included file relative to the source dir, or None when it is not a project file."""
    roots = [os.path.dirname(including), "src", "tests", "bench", "fuzz"]
    for root in roots:
        candidate = os.path.normpath(os.path.join(root, target)).replace(os.sep, "/")
        if not candidate.startswith("..") and os.path.isfile(os.path.join(source_dir, candidate)):
            return candidate
    return None


def find_cycle(graph):
    """One cycle of the graph as a list of nodes (first == last), or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {node: WHITE for node in graph}
    stack = []

    def visit(node):
        colour[node] = GREY
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if colour.get(nxt, WHITE) == GREY:
                return stack[stack.index(nxt):] + [nxt]
            if colour.get(nxt, WHITE) == WHITE:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        colour[node] = BLACK
        return None

    for node in sorted(graph):
        if colour[node] == WHITE:
            found = visit(node)
            if found:
                return found
    return None


def main():
    parser = argparse.ArgumentParser(description="Fails when two folders under src/ include each other.")
    parser.add_argument("source_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("-v", "--verbose", action="store_true", help="print every edge")
    parser.add_argument("--leaves", action="store_true", help="also read tests/, bench/ and fuzz/")
    args = parser.parse_args()
    source_dir = os.path.abspath(args.source_dir)
    if not os.path.isdir(os.path.join(source_dir, "src")):
        print(f"check_include_layers: no src/ in {source_dir}", file=sys.stderr)
        return 2

    tops = ["src"] + ([t for t in LEAF_ROOTS if os.path.isdir(os.path.join(source_dir, t))] if args.leaves else [])
    edges = {}  # (from, to) -> "file -> included"
    problems = []
    for top in tops:
        for rel in source_files(source_dir, top):
            with open(os.path.join(source_dir, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                included = resolve(source_dir, rel, target)
                if included is None:
                    continue
                src_node, dst_node = node_of(rel), node_of(included)
                if top == "src" and included.split("/")[0] != "src":
                    problems.append(f"{rel} includes {included}, which is not part of src/")
                    continue
                if top != "src" and included.split("/")[0] != "src":
                    continue  # leaves among themselves are not checked
                if src_node != dst_node:
                    edges.setdefault((src_node, dst_node), f"{rel} -> {included}")

    graph = {}
    for (a, b) in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    if args.verbose:
        for (a, b) in sorted(edges):
            print(f"{a} -> {b}    ({edges[(a, b)]})")

    status = 0
    for problem in problems:
        print(f"check_include_layers: {problem}", file=sys.stderr)
        status = 1
    cycle = find_cycle(graph)
    if cycle:
        print("check_include_layers: folders include each other in a loop:", file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}    ({edges[(a, b)]})", file=sys.stderr)
        status = 1
    if status == 0:
        print(f"check_include_layers: {len(graph)} folders, {len(edges)} edges, no loop")
    return status


if __name__ == "__main__":
    sys.exit(main())
