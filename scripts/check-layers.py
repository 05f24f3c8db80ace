#!/usr/bin/env python3
"""Checks the core's include graph: no cycle between units (a .cpp and its .h
count as one) or between folders, and folders include only their own layer
and those below it:

    module -> panel -> serial -> ground -> platform

Prints the graph's violations and exits 1 when there is one; with --tree,
prints each folder's units and what they include from other folders."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = ["module", "panel", "serial", "ground", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def units():
    found = {}
    for layer in LAYERS:
        folder = os.path.join(ROOT, layer)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            base, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            found.setdefault(f"{layer}/{base}", []).append(os.path.join(folder, name))
    return found


def main():
    graph = {}
    for unit, files in units().items():
        deps = set()
        for path in files:
            for inc in INCLUDE.findall(open(path, encoding="utf-8").read()):
                dep = os.path.splitext(inc)[0]
                if dep != unit and dep.split("/")[0] in LAYERS:
                    deps.add(dep)
        graph[unit] = deps
    problems = []
    rank = {layer: i for i, layer in enumerate(LAYERS)}
    for unit, deps in graph.items():
        for dep in deps:
            if rank[dep.split("/")[0]] < rank[unit.split("/")[0]]:
                problems.append(f"{unit} includes {dep}, a layer above it")
    # Cycles between units.
    state = {}
    stack = []

    def visit(unit):
        state[unit] = 1
        stack.append(unit)
        for dep in sorted(graph.get(unit, ())):
            if state.get(dep) == 1:
                cycle = stack[stack.index(dep):] + [dep]
                problems.append("cycle: " + " -> ".join(cycle))
            elif dep in graph and state.get(dep) is None:
                visit(dep)
        stack.pop()
        state[unit] = 2

    for unit in sorted(graph):
        if state.get(unit) is None:
            visit(unit)
    if "--tree" in sys.argv:
        for layer in LAYERS:
            members = [u for u in sorted(graph) if u.startswith(layer + "/")]
            if not members:
                continue
            print(f"{layer}/")
            for u in members:
                outside = sorted(d for d in graph[u] if not d.startswith(layer + "/"))
                print(f"  {u.split('/', 1)[1]:<18} {' '.join(outside)}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print("layers: no cycle, every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
