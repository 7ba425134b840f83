#!/usr/bin/env bash
# Line and branch coverage of the host tests (gcc --coverage, the 'coverage' preset), read with gcovr.
#
#   scripts/coverage.sh [--no-build]
#
# The module (peim/) must stay fully covered: every line, and every branch except those gcovr proves
# unreachable, those of exception handling (the module throws none; the simulator ends a boot by throwing
# through it) and those marked in the source with GCOVR_EXCL_BR_LINE and a reason. Exit 1 when it is not,
# with the uncovered lines and branches listed per file. formats/, sim/ and tools/ are reported without a
# floor.
# The reports are written to build/coverage/coverage-*.txt; build/coverage/coverage.json holds the data.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage
if [ "${1:-}" != "--no-build" ]; then
  cmake --preset coverage >/dev/null
  cmake --build --preset coverage
fi
# Counters of an earlier run would add to this one's.
find "$build" -name '*.gcda' -delete
ctest --preset coverage -LE 'qemu|image' --no-tests=error

jobs=$(nproc)
gcovr --root . --object-directory "$build" -j "$jobs" --exclude-throw-branches --exclude-unreachable-branches \
  --filter 'peim/' --filter 'sim/' --filter 'tools/' --json "$build/coverage.json" >/dev/null

report() {  # report FOLDER [gcovr options]: per file, the lines and the branches not covered, and a summary
  local folder=$1
  shift
  gcovr --root . --add-tracefile "$build/coverage.json" --filter "$folder/" --txt "$build/coverage-$folder.txt"
  gcovr --root . --add-tracefile "$build/coverage.json" --filter "$folder/" --branches \
    --txt "$build/coverage-$folder-branches.txt"
  gcovr --root . --add-tracefile "$build/coverage.json" --filter "$folder/" --print-summary "$@" \
    >"$build/coverage-$folder.summary"
}
status=0
report peim --fail-under-line 100 --fail-under-branch 100 || status=$?
report formats
report sim
report tools
for folder in peim formats sim tools; do
  echo "coverage of $folder/: $(grep -E '^(lines|branches):' "$build/coverage-$folder.summary" | tr '\n' ' ')"
done
if [ "$status" -ne 0 ]; then
  echo "coverage: peim/ is below 100 % of its lines or branches; the files with what is not covered:" >&2
  for kind in "" -branches; do
    # Rows of files with something missing: the last column lists the lines.
    grep -E '^peim/' "$build/coverage-peim$kind.txt" | grep -vE '[[:space:]]100%[[:space:]]*$' >&2 || true
  done
  exit 1
fi
