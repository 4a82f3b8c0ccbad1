"""Checks the include layering the README's Layout section declares.

The numbered list of folders under "Layering" is the order, lowest first.
Every `#include "..."` of a source under core/src, vm/src, tools/src,
plugins or engine/src must reach its own folder, a folder on the same level or one on a
lower level; no two folders may include each other, directly or round a
longer loop; and every folder must be placed in the list. A folder may order
its own sub-folders: an indented numbered list under its line names them
(full paths), lowest first, and the same rules then hold one level deeper
among them, with every file of that folder inside a listed sub-folder.
A body lies beside its declaration: a source that includes a header of its
own name from another folder, where no source of that name lies beside the
header, is reported (a lower folder would then declare what a higher one
defines; such a folder declares a port instead, which the higher one fills).
Prints each broken include and exits 1, else prints a one-line summary.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ROOTS = ("core/src", "vm/src", "tools/src", "plugins", "engine/src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LEVEL_LINE = re.compile(r"^(\d+)\.\s+(.*)$")


def read_levels(readme):
    """Folder -> (level, sub-level) from the numbered list after the "Layering" line; a sub-folder of an
    indented list under a folder's line gets that line's level and its own number as sub-level (0 for
    the folders on the main list)."""
    levels, inside, level = {}, False, 0
    for line in readme.splitlines():
        if line.startswith("Layering"):
            inside = True
            continue
        if not inside:
            continue
        m = LEVEL_LINE.match(line.strip())
        if m:
            nested = line.startswith(" ")
            if not nested:
                level = int(m.group(1))
            for folder in re.findall(r"`([^`]+)`", m.group(2)):
                levels[folder.rstrip("/")] = (level, int(m.group(1)) if nested else 0)
        elif levels and not line.strip():
            break
    return levels


def ordered_parents(levels):
    """The folders whose sub-folders are ordered (those a sub-level names inside)."""
    return {f.rsplit("/", 1)[0] for f, (_, sub) in levels.items() if sub}


def folder_of(path, parents=frozenset()):
    """The layered folder a repository path belongs to, or None outside them: one level deeper inside
    a folder that orders its sub-folders (the folder itself for a file of its own)."""
    for root in SOURCE_ROOTS:
        if path.startswith(root + "/"):
            rest = path[len(root) + 1:].split("/")
            if len(rest) == 1:
                return root
            folder = root + "/" + rest[0]
            if folder in parents and len(rest) > 2:
                return folder + "/" + rest[1]
            return folder
    return None


def read_includes(root):
    """(including file, included path, line number) for every quoted include."""
    found = []
    for base in SOURCE_ROOTS:
        for directory, _, files in os.walk(os.path.join(root, base)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".c", ".inc")):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    found.append((path, m.group(1), text.count("\n", 0, m.start()) + 1))
    return found


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def bodies_apart(root, includes):
    """Sources including a header of their own name from another folder with no source of that name beside it."""
    problems = []
    for path, target, line in includes:
        if not path.endswith(".cpp") or stem(target) != stem(path):
            continue
        folder = os.path.dirname(target)
        if folder == os.path.dirname(path) or os.path.exists(os.path.join(root, folder, stem(path) + ".cpp")):
            continue
        problems.append(f"{path}:{line}: includes \"{target}\", a header of its own name in another folder: "
                        "a body lies beside its declaration (or the two take different names)")
    return problems


def loops(edges):
    """Strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on, groups, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return groups


def shortest_cycle(edges, group):
    """The shortest loop inside `group`, as folders with the first repeated last."""
    best = None
    for start in sorted(group):
        paths, frontier = {start: [start]}, [start]
        while frontier and (best is None or len(paths[frontier[0]]) + 1 < len(best)):
            following = []
            for v in frontier:
                for w in sorted(edges.get(v, ())):
                    if w == start and (best is None or len(paths[v]) + 1 < len(best)):
                        best = paths[v] + [start]
                    elif w in group and w not in paths:
                        paths[w] = paths[v] + [w]
                        following.append(w)
            frontier = following
    return best


def may_include(levels, a, b):
    """Whether folder `a` may include folder `b`: a lower level, or the same level where `a` and `b` are
    not sub-folders of one parent in the wrong order."""
    (la, sa), (lb, sb) = levels[a], levels[b]
    if la != lb:
        return la > lb
    same_parent = sa and sb and a.rsplit("/", 1)[0] == b.rsplit("/", 1)[0]
    return not same_parent or sa >= sb


def describe(levels, folder):
    level, sub = levels[folder]
    return f"level {level}.{sub}" if sub else f"level {level}"


def check(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        levels = read_levels(f.read())
    problems = []
    if not levels:
        return ["README.md: no numbered \"Layering\" list in the Layout section"], 0
    parents = ordered_parents(levels)
    edges, sites, unplaced = {}, {}, set()
    includes = read_includes(root)
    for path, _, _ in includes:
        folder = folder_of(path, parents)
        if folder in parents and folder not in unplaced:
            unplaced.add(folder)
            problems.append(f"{path}: a file of {folder}, which orders its sub-folders, lies in none of them")
    for path, target, line in includes:
        a, b = folder_of(path, parents), folder_of(target, parents)
        if b is None or a == b:
            continue
        for folder in (a, b):
            if folder not in levels and folder not in unplaced:
                unplaced.add(folder)
                problems.append(f"{folder}: folder is not placed in README.md's Layering list")
        if a in unplaced or b in unplaced:
            continue
        edges.setdefault(a, set()).add(b)
        sites.setdefault((a, b), []).append(f"{path}:{line}")
        if not may_include(levels, a, b):
            problems.append(f"{path}:{line}: includes \"{target}\": {a} ({describe(levels, a)}) "
                            f"may not include {b} ({describe(levels, b)})")
    problems += bodies_apart(root, includes)
    for group in loops(edges):
        cycle = shortest_cycle(edges, set(group))
        hops = " -> ".join(f"{b} ({sites[(a, b)][0]})" for a, b in zip(cycle, cycle[1:]))
        problems.append(f"folders include each other: {cycle[0]} -> {hops}")
    return problems, len(includes)


def main():
    problems, count = check(ROOT)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} problem(s)")
        return 1
    print(f"layering: {count} includes follow README.md's order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
