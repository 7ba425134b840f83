#!/usr/bin/env bash
# Checks that every C and C++ source the repository tracks is laid out as .clang-format says
# (clang-format --dry-run --Werror); lists the files that are not and exits 1. Regions between
# "// clang-format off" and "// clang-format on" are left as written.
#
#   scripts/check-format.sh [FILE...]     (default: every tracked *.c, *.cc, *.cpp, *.h, *.hpp)
#
# `clang-format -i FILE` puts a file right.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format not found (Debian package clang-format)" >&2; exit 2; }
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
fi
off=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || off+=("$file")
done
if [ ${#off[@]} -gt 0 ]; then
  printf 'check-format: off-format (clang-format -i to fix): %s\n' "${off[@]}" >&2
  echo "check-format: ${#off[@]} of ${#files[@]} files off-format" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format says"
