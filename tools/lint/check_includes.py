#!/usr/bin/env python3
"""Checks the build's module graph against the sources.

1. Every `#include "<folder>/…"` of a target's sources names a module the target may see: the
   target's own module, the targets it links (public or private), and what those pass on
   publicly, transitively. A header that other modules include is compiled by them too, so it
   is checked against what its module passes on publicly; a header only its own module
   includes may use the private dependencies as well, and test support headers are checked
   against the module's test program.
2. The targets named by --no-link reach none of the --forbidden libraries, not even as a
   private dependency of something they link.
3. The programs named by --ldd load none of the --ldd-forbidden shared libraries.
4. The layers (the top-level folders) form no circle: when a library of one layer links a
   library of another, no library of the second links back into the first, however far round.
   Module by module each arrow may be allowed and still run back up a floor.

The graph comes from the file cmake/NorvexIncludeCheck.cmake writes at configure time.
Exit status 1 with one line per finding, 0 when all is well.
"""

import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.*)>$")


class Target:
    def __init__(self, name, kind, folder, sources, links, interface):
        self.name = name
        self.kind = kind
        self.folder = folder  # relative to the source root, "" for the root
        self.sources = sources
        self.links = links  # every linked name, LINK_ONLY stripped
        self.public = [i for i in interface if not LINK_ONLY.match(i)]
        self.link_only = [LINK_ONLY.match(i).group(1) for i in interface if LINK_ONLY.match(i)]


def split(text):
    return [x for x in text.split(";") if x]


def read_targets(path, source_dir):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, kind, folder, sources, links, interface = (line.rstrip("\n").split("\t") + [""] * 6)[:6]
            rel = os.path.relpath(folder, source_dir)
            if rel.startswith(".."):
                continue
            links = [LINK_ONLY.sub(r"\1", x) for x in split(links)]
            targets[name] = Target(name, kind, "" if rel == "." else rel, split(sources), links, split(interface))
    return targets


def resolve(targets, name):
    # Our modules are linked by their plain names; "norvex::x" is the alias of x.
    if name.startswith("norvex::") and name[len("norvex::"):] in targets:
        return name[len("norvex::"):]
    return name


def public_of(targets, seeds, seen):
    """`seen` with the seeds and everything they pass on publicly, transitively."""
    todo = [resolve(targets, x) for x in seeds]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in targets:
            todo.extend(resolve(targets, x) for x in targets[name].public)
    return seen


def visible(targets, target):
    """The targets whose headers `target`'s own sources may include."""
    return public_of(targets, target.links, {target.name})


def public_closure(targets, target):
    """What every user of `target` sees through it: itself and its public dependencies."""
    return public_of(targets, target.public, {target.name})


def link_closure(targets, name):
    """Every library `name` ends up linking, private ones included."""
    seen = set()
    todo = [name]
    while todo:
        n = resolve(targets, todo.pop())
        if n in seen:
            continue
        seen.add(n)
        if n in targets:
            t = targets[n]
            todo.extend(t.links if t.kind != "INTERFACE_LIBRARY" else [])
            todo.extend(t.public + t.link_only)
    seen.discard(name)
    return seen


def module_folders(targets):
    """Folder -> the library that owns it (the one module of a folder)."""
    owners = {}
    for t in targets.values():
        if t.kind in ("STATIC_LIBRARY", "SHARED_LIBRARY", "INTERFACE_LIBRARY", "OBJECT_LIBRARY") and t.folder:
            owners.setdefault(t.folder, t.name)
    return owners


def owner_of(owners, path):
    """The module whose folder holds `path` (the deepest one), or None."""
    folder = os.path.dirname(path)
    while folder:
        if folder in owners:
            return owners[folder]
        folder = os.path.dirname(folder)
    return None


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and "/" in m.group(1):
                yield number, m.group(1)


def check_file(source_dir, rel, allowed, owners, targets, user, findings):
    for number, inc in includes(os.path.join(source_dir, rel)):
        module = owner_of(owners, inc)
        if module is None or module in allowed:
            continue
        findings.append(
            f'{rel}:{number}: #include "{inc}" belongs to {module} ({targets[module].folder}), '
            f"which the dependencies of {user} do not make visible")


def check_includes(source_dir, targets):
    owners = module_folders(targets)
    findings = []
    checked = set()
    included_by = {}  # header -> modules whose files include it
    # Sources, against the target that compiles them.
    for t in targets.values():
        allowed = visible(targets, t)
        for src in t.sources:
            path = src if os.path.isabs(src) else os.path.join(source_dir, t.folder, src)
            rel = os.path.relpath(path, source_dir)
            if rel.startswith("..") or not os.path.isfile(path) or rel in checked:
                continue
            checked.add(rel)
            check_file(source_dir, rel, allowed, owners, targets, t.name, findings)
    # Headers. One that only its own module includes may use the module's private
    # dependencies; one that another module's file includes (directly, or through the
    # module's other headers) is compiled by that module too, so it may use only what its
    # module passes on publicly.
    headers = {}
    for folder, module in owners.items():
        for name in sorted(os.listdir(os.path.join(source_dir, folder))):
            rel = os.path.join(folder, name)
            if name.endswith((".hpp", ".h")) and owner_of(owners, rel) == module:
                headers[rel] = module
    all_files = sorted(checked | set(headers))
    edges = {}
    for rel in all_files:
        edges[rel] = [inc for _, inc in includes(os.path.join(source_dir, rel)) if inc in headers]
    exposed = set()
    for rel in all_files:
        mine = headers.get(rel) or owner_of(owners, rel)
        for inc in edges[rel]:
            if headers[inc] != mine:
                exposed.add(inc)
    todo = list(exposed)
    while todo:
        rel = todo.pop()
        for inc in edges.get(rel, []):
            if headers[inc] == headers[rel] and inc not in exposed:
                exposed.add(inc)
                todo.append(inc)
    for rel, module in sorted(headers.items()):
        name = os.path.basename(rel)
        if "test" in name and module + "_test" in targets:
            user = module + "_test"
            allowed = visible(targets, targets[user])
        elif rel in exposed:
            user = f"{module} (its users see only its public dependencies)"
            allowed = public_closure(targets, targets[module])
        else:
            user = module
            allowed = visible(targets, targets[module])
        check_file(source_dir, rel, allowed, owners, targets, user, findings)
    return findings


def check_links(targets, names, forbidden):
    findings = []
    for name in names:
        if name not in targets:
            findings.append(f"{name}: no such target in the build")
            continue
        bad = sorted(link_closure(targets, name) & set(forbidden))
        if bad:
            findings.append(f"{name} links {', '.join(bad)}")
    return findings


def check_ldd(programs, forbidden):
    findings = []
    for program in programs:
        if not os.path.exists(program):
            findings.append(f"{program}: not built")
            continue
        out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            lib = line.strip().split(" ", 1)[0]
            if any(os.path.basename(lib).startswith(f) for f in forbidden):
                findings.append(f"{os.path.basename(program)} loads {lib}")
    return findings


LIBRARY_KINDS = ("STATIC_LIBRARY", "SHARED_LIBRARY", "INTERFACE_LIBRARY", "OBJECT_LIBRARY")


def layer_of(folder):
    return folder.split("/", 1)[0]


def check_layers(targets):
    """One finding per circle of layers, each arrow named by a pair of libraries that makes it."""
    arrows = {}  # (from layer, to layer) -> (library, library it links)
    for t in sorted(targets.values(), key=lambda t: t.name):
        if t.kind not in LIBRARY_KINDS or not t.folder:
            continue
        for dep in t.links + t.public + t.link_only:
            d = targets.get(resolve(targets, dep))
            if d is None or d.kind not in LIBRARY_KINDS or not d.folder:
                continue
            a, b = layer_of(t.folder), layer_of(d.folder)
            if a != b:
                arrows.setdefault((a, b), (t.name, d.name))
    graph = {}
    for a, b in arrows:
        graph.setdefault(a, set()).add(b)
    # Tarjan's strongly connected components; a component of more than one layer is a circle.
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                circles.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    findings = []
    for comp in circles:
        inside = [f"{a} -> {b} ({arrows[(a, b)][0]} links {arrows[(a, b)][1]})"
                  for (a, b) in sorted(arrows) if a in comp and b in comp]
        findings.append(f"layers {', '.join(comp)} depend on each other: " + "; ".join(inside))
    return findings


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--targets", required=True)
    ap.add_argument("--no-link", nargs="*", default=[])
    ap.add_argument("--forbidden", nargs="*", default=[])
    ap.add_argument("--ldd", nargs="*", default=[])
    ap.add_argument("--ldd-forbidden", nargs="*", default=[])
    args = ap.parse_args()

    source_dir = os.path.realpath(args.source_dir)
    targets = read_targets(args.targets, source_dir)
    findings = check_includes(source_dir, targets)
    findings += check_links(targets, args.no_link, args.forbidden)
    findings += check_ldd(args.ldd, args.ldd_forbidden)
    findings += check_layers(targets)
    for f in findings:
        print(f)
    print(f"include check: {len(targets)} targets, {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
