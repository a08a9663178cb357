#!/usr/bin/python3
"""The layers of the tree as its #include lines draw them, and the check that they hold.

Every quoted include of a C or C++ file of the tree becomes an arrow from the
including file's component (its folder: "net", "device", "tools/hub", "tests/e2e")
to the included file's. The library's components stand in closed layers, bottom up:

    include (the public headers) -> platform -> protocol, buffer -> net -> device -> api

and an arrow may only point down: net may include platform/ and protocol/, never
device/; protocol/ and buffer/, one layer, include neither each other. Above them
stand two open layers, the tools and then the tests, benchmarks, fuzzers and
examples, whose components may include one another as long as no cycle forms.
What fails the check:
  - an arrow that points up a layer, or sideways inside a closed one;
  - a cycle between components (tools/cli -> tools/hub -> tools/cli);
  - a cycle between files (a.h -> b.h -> a.h);
  - a quoted include that names no file of the tree, or a file no layer holds;
  - the same for the CMake targets: a target_link_libraries arrow up a layer or
    sideways in a closed one, and a cycle of targets or of the folders that hold
    them (the build settings of the root CMakeLists.txt and cmake/ stand apart).

Usage:
  layers.py [--root DIR]              the check; exit 1 with one line a fault
  layers.py --doc FILE [--root DIR]   the check, and FILE must be the drawing as written now
  layers.py --write-doc FILE          write the drawing (docs/layers.md) again
Only the standard library: it runs under Debian's /usr/bin/python3.
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Headers the build writes (tests/tools/cli/CMakeLists.txt compiles the tables of
# tests/data in), found in no folder of the tree.
GENERATED = {"error_events_text.h", "wide_ids_text.h"}

# (layer, what it holds, its components); a component is a folder of the tree.
LAYERS = [
    ("public headers", "the C header a host includes and the C++ interface over it", ["include"], True),
    ("platform", "every OS call, one file set per OS", ["platform"], True),
    ("codec and queue", "the wire codec and the bounded queue, pure C++", ["protocol", "buffer"], True),
    ("transport", "the TCP client and server services", ["net"], True),
    ("device", "one open device over a transport", ["device"], True),
    ("exports", "the fourteen exported functions and the device registry", ["api"], True),
    ("tools", "the simulated device, the command-line tool, the hub", ["tools/*"], False),
    ("tests and uses", "tests, benchmarks, fuzzers, examples", ["tests/*", "bench", "fuzz", "examples"], False),
]


def component_of(path):
    """The folder that stands for a file: tools/ and tests/ by their subfolder."""
    parts = path.split("/")
    if parts[0] in ("tools", "tests") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def layer_of(component):
    for index, (_, _, members, _) in enumerate(LAYERS):
        for member in members:
            if member == component or (member.endswith("/*") and component.startswith(member[:-1])):
                return index
    return None


def source_files(root):
    """The tree's C and C++ files: those git tracks or would track, when root is a
    checkout's top; else every file outside build/."""
    listed = None
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                             check=True, capture_output=True, text=True).stdout.strip()
        if os.path.realpath(top) == os.path.realpath(root):
            listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                                    check=True, capture_output=True, text=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        pass
    if listed is None:
        listed = []
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = [s for s in subfolders if s not in ("build", ".git")]
            listed += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(p for p in listed if p.endswith(SOURCE_ENDINGS) and os.path.isfile(os.path.join(root, p)))


def resolve(root, including, name, known):
    """Where "name" is found: beside the including file, then from the root, then in include/."""
    for candidate in (os.path.join(os.path.dirname(including), name), name, os.path.join("include", name)):
        candidate = os.path.normpath(candidate)
        if candidate in known:
            return candidate
    return None


def read_includes(root, files):
    """{file: [(line, included file or None, name)]}"""
    known = set(files)
    includes = {}
    for path in files:
        found = []
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if match:
                    found.append((number, resolve(root, path, match.group(1), known), match.group(1)))
        includes[path] = found
    return includes


def cycles(graph):
    """The strongly connected parts of more than one node (or a node on itself), Tarjan's way."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []
    # An explicit stack of (node, its successors not yet looked at): a deep file
    # graph would pass Python's recursion limit.
    work = []

    def enter(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        work.append((node, iter(sorted(graph.get(node, ())))))

    for start in sorted(graph):
        if start in index:
            continue
        enter(start)
        while work:
            current, successors = work[-1]
            successor = next(successors, None)
            if successor is not None:
                if successor not in index:
                    enter(successor)
                elif successor in on_stack:
                    low[current] = min(low[current], index[successor])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[current])
            if low[current] == index[current]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == current:
                        break
                if len(part) > 1 or current in graph.get(current, ()):
                    parts.append(sorted(part))
    return parts


CMAKE_COMMAND = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
LINK_KEYWORDS = {"PRIVATE", "PUBLIC", "INTERFACE", "STATIC", "SHARED", "OBJECT", "MODULE", "ALIAS", "IMPORTED"}


def read_targets(root):
    """{target: folder} of every add_library/add_executable named in a folder's
    CMakeLists.txt, and [(target, linked target, where)] of their links among them."""
    folders, links = {}, []
    for path in source_cmake_files(root):
        folder = os.path.dirname(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            body = re.sub(r"#[^\n]*", "", text.read())
        for command, arguments in CMAKE_COMMAND.findall(body):
            words = arguments.split()
            if not words or words[0].startswith("$"):
                continue
            if command == "target_link_libraries":
                links += [(words[0], word, path) for word in words[1:] if word not in LINK_KEYWORDS]
            else:
                folders.setdefault(words[0], folder)
    return folders, [(source, target, where) for source, target, where in links if target in folders]


def source_cmake_files(root):
    """The folders' CMakeLists.txt files; the root's and cmake/'s are build settings."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [s for s in subfolders if s not in ("build", ".git", "cmake")]
        relative = os.path.relpath(folder, root)
        if relative != "." and "CMakeLists.txt" in files:
            found.append(os.path.join(relative, "CMakeLists.txt"))
    return sorted(found)


def check_arrow(faults, where, source, target, what):
    """The layer rule for one arrow between two components; a fault line when it breaks it."""
    source_layer, target_layer = layer_of(source), layer_of(target)
    if source_layer is None or target_layer is None:
        faults.append(f"{where}: {what}, in no layer")
    elif target_layer > source_layer:
        faults.append(f"{where}: {source} ({LAYERS[source_layer][0]}) {what}, a layer up ({LAYERS[target_layer][0]})")
    elif target_layer == source_layer and LAYERS[source_layer][3] and source != target:
        faults.append(f"{where}: {source} {what}, beside it in the closed layer {LAYERS[source_layer][0]}")


def analyse_targets(root):
    """The faults of the CMake targets' links: arrows against the layers, and cycles."""
    faults = []
    folders, links = read_targets(root)
    target_graph, folder_graph = {}, {}
    for source, target, where in links:
        if source not in folders:
            continue
        source_component, target_component = component_of(folders[source] + "/"), component_of(folders[target] + "/")
        check_arrow(faults, where, source_component, target_component,
                    f"target {source} links {target} ({folders[target]})")
        target_graph.setdefault(source, set()).add(target)
        if source_component != target_component:
            folder_graph.setdefault(source_component, set()).add(target_component)
    for part in cycles(target_graph):
        faults.append("cycle between targets: " + " <-> ".join(part))
    for part in cycles(folder_graph):
        faults.append("cycle between the folders of linked targets: " + " <-> ".join(part))
    return faults


def analyse(root):
    files = source_files(root)
    includes = read_includes(root, files)
    faults = []
    edges = {}  # (from component, to component) -> count
    file_graph = {}
    for path, found in includes.items():
        source = component_of(path)
        if layer_of(source) is None:
            faults.append(f"{path}: its folder {source} is in no layer")
            continue
        for number, target_path, name in found:
            if target_path is None and name in GENERATED:
                continue
            if target_path is None:
                faults.append(f'{path}:{number}: "{name}" names no file of the tree')
                continue
            file_graph.setdefault(path, set()).add(target_path)
            target = component_of(target_path)
            if target == source:
                continue
            edges[(source, target)] = edges.get((source, target), 0) + 1
            check_arrow(faults, f"{path}:{number}", source, target, f"includes {target_path}")
    component_graph = {}
    for source, target in edges:
        component_graph.setdefault(source, set()).add(target)
    for part in cycles(component_graph):
        faults.append("cycle between folders: " + " <-> ".join(part))
    for part in cycles(file_graph):
        faults.append("cycle between files: " + " <-> ".join(part))
    components = sorted({component_of(p) for p in files if layer_of(component_of(p)) is not None})
    return faults, edges, components


def drawing(edges, components):
    """docs/layers.md: the layers and every arrow between folders, as the includes draw them."""
    lines = [
        "# Layers",
        "",
        "The tree's folders as their `#include` lines draw them; written by",
        "`scripts/layers.py --write-doc docs/layers.md`, and the test `structure_layers` fails",
        "when an include points up a layer or sideways inside the library's layers, when",
        "folders or files include each other in a cycle, or when this page is not what the",
        "tree draws now. It holds the CMake targets' `target_link_libraries` to the same",
        "layers, and finds no cycle of targets or of the folders that hold them.",
        "",
        "Bottom up; an arrow may only point down. The library's layers are closed (a folder",
        "includes none beside it); in the tools and the tests a folder may include another",
        "of its layer as long as no cycle forms.",
        "",
        "| layer | what it holds | folders |",
        "|---|---|---|",
    ]
    by_layer = {}
    for component in components:
        by_layer.setdefault(layer_of(component), []).append(component)
    for index, (name, holds, _, closed) in enumerate(LAYERS):
        kind = "" if closed else " (open)"
        lines.append(f"| {index}. {name}{kind} | {holds} | {', '.join(by_layer.get(index, []))} |")
    lines += ["", "The arrows (folder -> the folders it includes):", "", "```mermaid",
              "graph BT"]
    for index, (name, _, _, _) in enumerate(LAYERS):
        members = by_layer.get(index, [])
        if members:
            lines.append(f'  subgraph L{index}["{index}. {name}"]')
            lines += [f'    {node_id(c)}["{c}"]' for c in members]
            lines.append("  end")
    for source, target in sorted(edges):
        lines.append(f"  {node_id(source)} --> {node_id(target)}")
    lines += ["```", "", "The same arrows as text:", "", "```"]
    for component in components:
        targets = [t for s, t in sorted(edges) if s == component]
        lines.append(f"{component:18} -> {', '.join(targets) if targets else '(nothing of the tree)'}")
    lines += ["```", ""]
    return "\n".join(lines)


def node_id(component):
    return component.replace("/", "_")


def main():
    parser = argparse.ArgumentParser(description="Checks the tree's layers as its #include lines draw them.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--doc", help="fail unless this file is the drawing as the tree draws it now")
    parser.add_argument("--write-doc", help="write the drawing to this file")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    faults, edges, components = analyse(root)
    faults += analyse_targets(root)
    text = drawing(edges, components)
    if args.write_doc:
        with open(args.write_doc, "w", encoding="utf-8") as out:
            out.write(text)
    if args.doc:
        with open(args.doc, encoding="utf-8") as current:
            if current.read() != text:
                faults.append(f"{args.doc} is not what the tree draws now: "
                              f"run scripts/layers.py --write-doc {os.path.relpath(args.doc, root)}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the layers")
        return 1
    print(f"layers hold: {len(components)} folders, {sum(edges.values())} include lines between them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
