#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, when it is missing. Run as root or with sudo.
set -euo pipefail
packages=(
  cmake ninja-build g++ g++-multilib g++-mingw-w64-i686 binutils-mingw-w64-i686
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev googletest
  python3 python3-pefile coreutils libxml2-utils valgrind
  swtpm swtpm-tools tpm2-tools uefitool-cli
  clang lld llvm-14 libclang-rt-14-dev clang-tidy clang-format gcovr
  qemu-system-x86 ovmf-ia32
  libssl-dev:i386 liblzma-dev:i386 libzydis-dev:i386 libunicorn-dev:i386
  chromium chromium-driver python3-selenium
)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# The host side is i386: its libraries (libcrypto for the simulator's digests, the CPU emulator and the
# x86 decoder of the image engine) come from Debian's i386 architecture beside the machine's own.
if ! dpkg --print-foreign-architectures | grep -qx i386 && [ "$(dpkg --print-architecture)" != i386 ]; then
  $SUDO dpkg --add-architecture i386
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
