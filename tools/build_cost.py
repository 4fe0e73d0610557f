#!/usr/bin/env python3
"""What a cold build costs, in CPU seconds.

Compiles every entry of a build folder's compile_commands.json once, with
the compiler cache out of the way, and adds up the user + system CPU time
each compile took. CPU time, unlike wall time, hardly moves when other
builds share the machine, so two runs on a busy machine compare. The sum
divided by N estimates a cold build with N jobs (linking not counted).

    tools/build_cost.py [--build build/dev] [--filter REGEX] [--jobs 2]
                        [--json out.json] [--top 10]

Precompiled headers are built first, since the files that use them need
them. The object files land where the build puts them, so the build folder
is left as a build of the same sources would leave it.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


PEAK_KB = {}


def cpu_seconds(entry, env):
    """Runs one compile under /usr/bin/time; its CPU seconds, or None when it failed.
    Its peak memory lands in PEAK_KB (what a job needs decides how many fit)."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as out:
        cmd = ["/usr/bin/time", "-f", "%U %S %M", "-o", out.name] + shlex.split(entry["command"])
        done = subprocess.run(cmd, cwd=entry["directory"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.stderr.write(f"failed: {entry['file']}\n{done.stderr[-2000:]}\n")
            return None
        user, system, peak = out.read().split()[-3:]
        PEAK_KB[entry["file"]] = int(peak)
        return float(user) + float(system)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/dev", help="build folder holding compile_commands.json")
    ap.add_argument("--filter", default="", help="only sources whose path matches this regex "
                    "(precompiled headers are always built)")
    ap.add_argument("--jobs", type=int, default=2, help="compiles at a time")
    ap.add_argument("--skip-pch", action="store_true", help="use the precompiled headers already built")
    ap.add_argument("--store", action="store_true", help="compile through ccache anyway (it still "
                    "compiles every file) and keep the results, so that the build that follows hits")
    ap.add_argument("--json", help="write every file's CPU seconds here")
    ap.add_argument("--top", type=int, default=10, help="how many of the slowest files to list")
    args = ap.parse_args()

    entries = json.loads((Path(args.build) / "compile_commands.json").read_text())
    pch = [e for e in entries if e["file"].endswith("cmake_pch.hxx.cxx")]
    rest = [e for e in entries if e not in pch and re.search(args.filter, e["file"])]
    if args.skip_pch:
        pch = []

    env = dict(os.environ, CCACHE_RECACHE="1") if args.store else dict(os.environ, CCACHE_DISABLE="1")
    costs = {}
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for group in (pch, rest):
            for entry, cost in zip(group, pool.map(lambda e: cpu_seconds(e, env), group)):
                costs[entry["output"] if "output" in entry else entry["file"]] = (entry["file"], cost)
    wall = time.monotonic() - started

    failed = [f for f, c in costs.values() if c is None]
    measured = sorted(((c, f) for f, c in costs.values() if c is not None), reverse=True)
    total = sum(c for c, _ in measured)
    root = str(Path(args.build).resolve().parent.parent) + "/"

    def short(f):
        return f.replace(root, "")

    print(f"{len(measured)} compiles, {total:.0f} CPU seconds "
          f"(cold build estimate: {total / 2 / 60:.1f} min with 2 jobs, {total / 8 / 60:.1f} min with 8); "
          f"measured in {wall / 60:.1f} min")
    by_group = {}
    for c, f in measured:
        s = short(f)
        group = "/".join(s.split("/")[:2]) if s.startswith(("src/", "tests/", "bench/")) else "other"
        by_group[group] = by_group.get(group, 0.0) + c
    for g, c in sorted(by_group.items(), key=lambda kv: -kv[1]):
        print(f"  {c:8.0f}  {g}")
    if PEAK_KB:
        biggest = max(PEAK_KB, key=PEAK_KB.get)
        print(f"peak memory of one compile: {PEAK_KB[biggest] / 1024:.0f} MB ({short(biggest)})")
    print(f"slowest {args.top}:")
    for c, f in measured[: args.top]:
        print(f"  {c:8.1f}  {short(f)}")
    if failed:
        print(f"{len(failed)} failed: " + ", ".join(short(f) for f in failed))
    if args.json:
        Path(args.json).write_text(json.dumps({short(f): c for c, f in measured}, indent=1, sort_keys=True))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
