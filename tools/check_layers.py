#!/usr/bin/env python3
"""Checks the package layers of the source tree.

Every `#include "<package>/..."` under src/ must name the package itself or
one it depends on, directly or through others, as CMakeLists.txt declares
with ombrel_package(<name> DEPS ...). Inside the runner, the folders directly
under src/runner/ (the files at its top count as one folder) must not include
each other in a cycle. Prints every breach and exits 1 when there is one.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
src = os.path.join(root, 'src')

cmake = open(os.path.join(root, 'CMakeLists.txt')).read()
deps = {}
for m in re.finditer(r'ombrel_package\((\w+)((?:[^()]|\$\{[^}]*\})*)\)', cmake):
    name, args = m.group(1), m.group(2)
    dm = re.search(r'\bDEPS\b(.*?)(?:\bPCH\b|$)', args, re.S)
    deps[name] = {d for d in (dm.group(1).split() if dm else []) if '::' not in d and not d.startswith('$')}


def closure(pkg, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(pkg, ()):
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
failures = []
runner_edges = {}


def runner_folder(rel):
    parts = rel.split('/')
    return '(top)' if len(parts) == 2 else parts[1]


for dirpath, _, files in os.walk(src):
    for f in sorted(files):
        if not f.endswith(('.hpp', '.cpp', '.h')):
            continue
        path = os.path.join(dirpath, f)
        rel = os.path.relpath(path, src)
        pkg = rel.split('/')[0]
        allowed = closure(pkg) | {pkg}
        for target in include.findall(open(path, encoding='utf-8', errors='replace').read()):
            tpkg = target.split('/')[0]
            if not os.path.isdir(os.path.join(src, tpkg)) or '/' not in target:
                continue
            if pkg not in deps:
                failures.append(f'{rel}: package {pkg} is not declared in CMakeLists.txt')
                break
            if tpkg not in allowed:
                failures.append(f'{rel}: includes "{target}", but {pkg} does not depend on {tpkg}')
            if pkg == 'runner' and tpkg == 'runner':
                a, b = runner_folder(rel), runner_folder(target)
                if a != b:
                    runner_edges.setdefault(a, {}).setdefault(b, rel + ' -> ' + target)


def reaches(start, goal):
    stack, seen = [start], set()
    while stack:
        node = stack.pop()
        if node == goal:
            return True
        for nxt in runner_edges.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                stack.append(nxt)
    return False


for a in sorted(runner_edges):
    for b in sorted(runner_edges[a]):
        if reaches(b, a):
            failures.append(f'runner folders {a} and {b} include each other: {runner_edges[a][b]}')

for line in failures:
    print(line)
if failures:
    sys.exit(1)
print(f'layers: {len(deps)} packages, {len(runner_edges)} runner folders with includes, no breach')
