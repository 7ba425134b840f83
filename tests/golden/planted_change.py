#!/usr/bin/env python3
"""Plants a change in the module's policy and shows that the golden cases catch it, field by field.

The module's Setup copies are rows of constant tables; a row that reads another offset, or a field one bit
wider, is the kind of slip a review misses. Each plant rebuilds peisim with one row changed, without
touching the source tree: the pass's source is copied and changed in a scratch folder, compiled with the
build's own command (from compile_commands.json), put into a copy of the module's library in place of the
original object, and linked with the build's own link command. `peisim check` of the golden cases must
then fail (exit 1) with a difference in the field the row writes; the same steps with no change must pass,
so that a failure is the plant's and not the rebuild's.

Usage: planted_change.py --build DIR --source DIR CASE...
Exit status 0 when every plant is caught and the unchanged rebuild passes, 1 otherwise.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

PASS_SOURCE = os.path.join("peim", "frame", "PolicyPass.cpp")

# (name, pattern, replacement, the field the differences must name). Each pattern matches one copy row; a
# row that no longer exists makes the test fail, so that it is brought up to date with the tables.
PLANTS = [
    ("a copy reads the next Setup offset", r"BitFrom\(0x1E6, kFeatureFlags, 8\)", "BitFrom(0x1E7, kFeatureFlags, 8)",
     "ProcessorFeatureBlock.Flags[8]"),
    ("a two-bit copy takes one bit", r"BitsFrom\(0x19E, kFeatureFlags, 11, 12\)", "BitsFrom(0x19E, kFeatureFlags, 11, 11)",
     "ProcessorFeatureBlock.Flags[11..12]"),
    ("a byte copy takes a word, the reserved byte after it too", r"ByteFrom\(0x8F3, offsetof\(PowerManagementBlock, Byte10\), 1\)",
     "WordFrom(0x8F3, offsetof(PowerManagementBlock, Byte10))", "PowerManagementBlock.(other bytes)"),
]


def run(command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command) if isinstance(command, list) else command} failed:\n{result.stdout}")
    return result.stdout


def rebuild(build, source, scratch, text):
    """peisim linked with the pass compiled from `text`; returns the program's path."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    wanted = os.path.realpath(os.path.join(source, PASS_SOURCE))
    entry = next((e for e in entries if os.path.realpath(os.path.join(e["directory"], e["file"])) == wanted
                  and "peim_host" in e.get("output", e["command"])), None)
    if entry is None:
        raise RuntimeError(f"no compile command for {PASS_SOURCE} in the module's library")
    changed = os.path.join(scratch, "PolicyPass.cpp")
    with open(changed, "w") as f:
        f.write(text)
    obj = os.path.join(scratch, "PolicyPass.cpp.o")
    words = shlex.split(entry["command"])
    compile_words = []
    skip = False
    for index, word in enumerate(words):
        if skip:
            skip = False
            continue
        if word == "-o":
            compile_words += ["-o", obj]
            skip = True
        elif word in ("-MD", "-MMD"):
            continue
        elif word in ("-MF", "-MT", "-MQ"):
            skip = True
        elif os.path.realpath(os.path.join(entry["directory"], word)) == wanted:
            compile_words.append(changed)
        else:
            compile_words.append(word)
    # Its own folder's headers, as when it is compiled where it lives.
    compile_words.insert(1, "-iquote" + os.path.dirname(wanted))
    run(compile_words, cwd=entry["directory"])
    library = os.path.join(scratch, "libpeim_host.a")
    shutil.copy(os.path.join(build, "libpeim_host.a"), library)
    run(["ar", "r", library, obj])
    link = run(["ninja", "-C", build, "-t", "commands", "peisim"]).strip().split("\n")[-1]
    program = os.path.join(scratch, "peisim")
    link_words = []
    # Ninja's command is "cd ... && : && LINK && :" or the like: the part that writes the program.
    words = shlex.split(next(part for part in link.split("&&") if " -o " in part))
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word == "-o":
            link_words += ["-o", program]
            skip = True
        elif os.path.basename(word) == "libpeim_host.a":
            link_words.append(library)
        else:
            link_words.append(word)
    run(link_words, cwd=build)
    return program


def check(program, cases):
    result = subprocess.run([program, "check"] + cases, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    with open(os.path.join(args.source, PASS_SOURCE)) as f:
        original = f.read()
    failures = 0
    scratch = tempfile.mkdtemp(prefix="planted-change-")
    try:
        status, output = check(rebuild(args.build, args.source, scratch, original), args.cases)
        if status != 0:
            print(f"FAIL the unchanged rebuild does not pass the golden cases:\n{output}")
            failures += 1
        for name, pattern, replacement, field in PLANTS:
            if len(re.findall(pattern, original)) != 1:
                print(f"FAIL {name}: the row {pattern} is not in {PASS_SOURCE} once; bring the plant up to date")
                failures += 1
                continue
            status, output = check(rebuild(args.build, args.source, scratch, re.sub(pattern, replacement, original)),
                                   args.cases)
            differences = [line for line in output.split("\n") if line.startswith("  ")]
            caught = status == 1 and any(line.strip().startswith(field + ":") for line in differences)
            print(f"{'ok' if caught else 'FAIL'} {name}: exit {status}, {len(differences)} differences")
            print("\n".join(line for line in output.split("\n") if line.startswith("FAIL") or line.startswith("  ")))
            failures += 0 if caught else 1
    except (OSError, RuntimeError) as error:
        print(f"FAIL {error}")
        failures += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
