#!/usr/bin/env bash
# Builds the PE32 image, its TE form and both firmware files a second time, from a copy of the sources at
# another path into another build folder, and compares each with the files of an existing build byte for
# byte. Usage: scripts/check-reproducible.sh [BUILD_DIR] (default build/host, a host tree already built).
# The copy holds the tracked and untracked-but-not-ignored files of the work tree as they are now, so the
# reference build must be of the same work tree. Exit 0 when every file is identical, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
reference=$(realpath "${1:-build/host}")
target="$reference/target-image/target"
files=(ProcessorPolicyPeim.efi ProcessorPolicyPeim.te ProcessorPolicyPeim.ffs ProcessorPolicyPeimTe.ffs)
for file in "${files[@]}"; do
  if [ ! -f "$target/$file" ]; then
    echo "check-reproducible: $target/$file is missing: build the host tree first" >&2
    exit 2
  fi
done

work=$(mktemp -d /tmp/reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Another depth and other names than the reference, so that a path that leaks into the image shows.
sources="$work/second/checkout-of-the-sources"
mkdir -p "$sources"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$sources"
(cd "$sources" && cmake --preset host -B "$work/other-build" -DBUILD_TESTING=OFF >/dev/null &&
  cmake --build "$work/other-build" --target firmware_file >/dev/null)

status=0
for file in "${files[@]}"; do
  if cmp "$target/$file" "$work/other-build/target-image/target/$file"; then
    echo "reproducible: $file ($(stat -c %s "$target/$file") bytes) identical"
  else
    status=1
  fi
done
exit $status
