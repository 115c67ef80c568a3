#!/usr/bin/env python3
"""Fails when a library includes a folder that comes after its own in the
layering order (the folder list of the top CMakeLists.txt).

  scripts/check_layering.py SOURCE_DIR BUILD_DIR

A library's files are the sources its target compiles (from the build's
compile_commands.json) and the headers of its folder; tests, benchmarks and
programs may use anything. A file belongs to the longest listed folder that
holds it. Prints one line per offending include and exits 1, else 0.
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_order(source_dir):
    text = open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8").read()
    block = re.search(r"set\(bw_components\s*(.*?)\)", text, re.DOTALL)
    if not block:
        sys.exit("check_layering: no bw_components list in CMakeLists.txt")
    folders = []
    for line in block.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            folders.append(line)
    return folders


def owner(path, order):
    """The listed folder that holds path (relative to the source dir)."""
    best = None
    for folder in order:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def library_targets(build_dir):
    """The static libraries the build makes (libNAME.a -> NAME)."""
    names = set()
    for root, _, files in os.walk(build_dir):
        for f in files:
            if f.startswith("lib") and f.endswith(".a"):
                names.add(f[3:-2])
    return names


def library_files(source_dir, build_dir, order):
    commands = os.path.join(build_dir, "compile_commands.json")
    targets = library_targets(build_dir)
    files = set()
    for entry in json.load(open(commands, encoding="utf-8")):
        out = entry.get("output") or entry.get("command", "")
        target = re.search(r"CMakeFiles/([^/ ]+)\.dir/", out)
        if not target or target.group(1) not in targets:
            continue
        path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), source_dir)
        if owner(path, order):
            files.add(path)
    for folder in order:
        base = os.path.join(source_dir, folder)
        if not os.path.isdir(base):
            continue
        for name in os.listdir(base):
            path = os.path.join(folder, name)
            if name.endswith(".h") and owner(path, order) == folder:
                files.add(path)
    return sorted(files)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    order = folder_order(source_dir)
    rank = {folder: i for i, folder in enumerate(order)}
    bad = []
    for path in library_files(source_dir, build_dir, order):
        mine = owner(path, order)
        text = open(os.path.join(source_dir, path), encoding="utf-8", errors="replace").read()
        for included in INCLUDE.findall(text):
            theirs = owner(included, order)
            if theirs is not None and rank[theirs] > rank[mine]:
                bad.append(f"{path}: includes {included} ({theirs} comes after {mine})")
    for line in bad:
        print(line)
    if bad:
        print(f"check_layering: {len(bad)} include(s) against the folder order of CMakeLists.txt")
        return 1
    print(f"check_layering: {len(order)} folders in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
