#!/usr/bin/env bash
# Builds the PE32 image, its TE form and both firmware files (of each toolchain's image the tree has) a
# second time, from a copy of the sources at another path into another build folder, and compares each with
# the files of an existing build byte for byte. Usage: scripts/check-reproducible.sh [BUILD_DIR] (default build/host, a host tree already built).
# The copy holds the tracked and untracked-but-not-ignored files of the work tree as they are now, so the
# reference build must be of the same work tree. Exit 0 when every file is identical, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
reference=$(realpath "${1:-build/host}")
names=(ProcessorPolicyPeim.efi ProcessorPolicyPeim.te ProcessorPolicyPeim.ffs ProcessorPolicyPeimTe.ffs)
# The image sub-build's files, and those of the other toolchain's image where the tree builds it.
files=()
targets=(firmware_file)
for folder in target-image target-image-clang target-image-gcc; do
  [ -d "$reference/$folder" ] || continue
  for name in "${names[@]}"; do
    if [ ! -f "$reference/$folder/target/$name" ]; then
      echo "check-reproducible: $reference/$folder/target/$name is missing: build the host tree first" >&2
      exit 2
    fi
    files+=("$folder/target/$name")
  done
  [ "$folder" = target-image ] || targets+=(firmware_file_second)
done
if [ ${#files[@]} -eq 0 ]; then
  echo "check-reproducible: $reference holds no image: build the host tree first" >&2
  exit 2
fi

work=$(mktemp -d /tmp/reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Another depth and other names than the reference, so that a path that leaks into the image shows.
sources="$work/second/checkout-of-the-sources"
mkdir -p "$sources"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$sources"
(cd "$sources" && cmake --preset host -B "$work/other-build" -DBUILD_TESTING=OFF >/dev/null &&
  cmake --build "$work/other-build" --target "${targets[@]}" >/dev/null)

status=0
for file in "${files[@]}"; do
  if cmp "$reference/$file" "$work/other-build/$file"; then
    echo "reproducible: $file ($(stat -c %s "$reference/$file") bytes) identical"
  else
    status=1
  fi
done
exit $status
