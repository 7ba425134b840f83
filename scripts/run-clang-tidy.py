#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy, every finding an error) over the project's own sources.

    scripts/run-clang-tidy.py [--build DIR] [--fuzz-build DIR] [--jobs N] [FILE-REGEX]

The files are those the build compiles: every entry of the host build's compile database whose source lies
in the project's folders, plus the fuzz targets from the fuzz build's database when that build exists
(they are compiled only there). Third-party sources (GoogleTest) and generated files under build/ are left
out, and so are headers outside the project. New files are covered as soon as the build compiles them.
Flags only gcc knows are dropped from the commands, since clang-tidy parses with clang. Exit status 0 when
nothing was found, 1 otherwise."""

import argparse
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT_FOLDERS = ("peim", "formats", "sim", "tools", "tests", "fuzz", "benchmarks")
# gcc options clang rejects as unknown arguments; they change code generation only.
GCC_ONLY = re.compile(r"^-f(no-tree-loop-distribute-patterns|instrument-functions-exclude-[a-z-]+=.*)$")


def entries(database, folders):
    path = pathlib.Path(database) / "compile_commands.json"
    if not path.exists():
        return []
    kept = []
    for entry in json.loads(path.read_text()):
        source = pathlib.Path(entry["directory"], entry["file"]).resolve()
        try:
            relative = source.relative_to(ROOT)
        except ValueError:
            continue
        if relative.parts[0] not in folders:
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        entry = {"directory": entry["directory"], "file": str(source),
                 "arguments": [a for a in arguments if not GCC_ONLY.match(a)]}
        kept.append(entry)
    return kept


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=ROOT / "build" / "host", help="host build folder (default build/host)")
    parser.add_argument("--fuzz-build", default=ROOT / "build" / "fuzz", help="fuzz build folder (default build/fuzz)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="parallel clang-tidy runs")
    parser.add_argument("files", nargs="?", default=".", help="only sources whose path matches this regex")
    args = parser.parse_args()

    database = entries(args.build, PROJECT_FOLDERS)
    if not database:
        sys.exit(f"run-clang-tidy: no compile database with project sources in {args.build}: build it first")
    host_files = {e["file"] for e in database}
    database += [e for e in entries(args.fuzz_build, ("fuzz",)) if e["file"] not in host_files]
    selected = re.compile(args.files)
    database = [e for e in database if selected.search(e["file"])]
    tidy = shutil.which("run-clang-tidy") or shutil.which("run-clang-tidy-14")
    if tidy is None:
        sys.exit("run-clang-tidy: run-clang-tidy not found (Debian package clang-tidy)")
    with tempfile.TemporaryDirectory(prefix="clang-tidy-") as work:
        pathlib.Path(work, "compile_commands.json").write_text(json.dumps(database))
        print(f"clang-tidy: {len(database)} sources, {args.jobs} at a time", flush=True)
        header_filter = "^" + re.escape(str(ROOT)) + "/(" + "|".join(PROJECT_FOLDERS) + ")/"
        result = subprocess.run([tidy, "-quiet", "-j", str(args.jobs), "-p", work, "-header-filter", header_filter],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # run-clang-tidy always colours its output: the colour codes go before anything is matched.
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in result.stdout.splitlines()]
    findings = [line for line in lines if re.search(r": (warning|error): |^Error while processing ", line)]
    # run-clang-tidy prints each finding of a shared header once per source that includes it.
    unique = sorted(set(findings))
    for line in unique:
        print(line)
    if result.returncode != 0 or unique:
        if not unique:
            print(result.stdout[-3000:])
        print(f"clang-tidy: {len(unique)} findings", file=sys.stderr)
        return 1
    print("clang-tidy: no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
