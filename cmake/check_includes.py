#!/usr/bin/python3
"""The include check: every module and program includes only the modules its build target names.

    check_includes.py RULES SOURCE_DIR

RULES is the file that CMake writes at configure time (build/<preset>/include_rules.txt), one line per
folder: "folder|own name|modules its target names|private header patterns", the modules of src/ in
the order of the module list. Every module names only modules before it in that list (dependencies
point one way), and for every `#include "<module>/..."` in a folder's sources, where <module> is one
of the modules of src/:

  - <module> is the folder's own, or one its target names (DEPS or PRIVATE_DEPS);
  - the header is not private to <module> (the patterns, relative to src/<module>, such as
    "internal.h" or "*/*"), unless the folder is that module's own.

Prints every offender with its file and line and exits 1; exits 0 when there is none.
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".ipp")


def read_rules(path):
    rules = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("|")
            if len(parts) != 4:
                raise SystemExit(f"{path}:{number}: expected 4 fields separated by '|': {line!r}")
            folder, own, deps, private = parts
            rules.append({"folder": folder, "own": own, "deps": set(deps.split()), "private": private.split()})
    return rules


def sources(root):
    for directory, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def is_private(header, patterns):
    return any(fnmatch.fnmatchcase(header, p) for p in patterns)


def check(rules, source_dir):
    modules = {r["own"]: r for r in rules if r["folder"].startswith("src/")}
    offenders = []
    includes = 0
    order = [r["own"] for r in rules if r["folder"].startswith("src/")]
    for index, name in enumerate(order):
        for dep in sorted(modules[name]["deps"] - set(order[:index])):
            where = "comes after it in" if dep in order else "is not in"
            offenders.append(f"src/{name}: names ov_{dep}, which {where} the module list")
    for rule in rules:
        root = os.path.join(source_dir, rule["folder"])
        if not os.path.isdir(root):
            offenders.append(f"{rule['folder']}: folder named in the rules does not exist")
            continue
        for path in sources(root):
            shown = os.path.relpath(path, source_dir)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(1) not in modules:
                        continue
                    includes += 1
                    target, header = m.group(1), m.group(2)
                    if target == rule["own"]:
                        continue
                    if target not in rule["deps"]:
                        offenders.append(f'{shown}:{number}: includes "{target}/{header}", but {rule["own"]} '
                                         f"does not name ov_{target} among its dependencies")
                    elif is_private(header, modules[target]["private"]):
                        offenders.append(f'{shown}:{number}: includes "{target}/{header}", which is private '
                                         f"to {target}")
    return offenders, includes


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rules = read_rules(argv[1])
    offenders, includes = check(rules, argv[2])
    if offenders:
        print(f"include check: {len(offenders)} offender(s):")
        for o in offenders:
            print("  " + o)
        return 1
    print(f"include check: {includes} includes of modules in {len(rules)} folders, no offender")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
