#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the driver need.
# Does nothing when all of them are present; --force always runs apt-get.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libnanoflann-dev locales-all
  libopenvdb-dev libopenvdb-tools libboost-iostreams-dev libtbb-dev libblosc-dev
  # The fuzz step of scripts/test.sh: clang with the libFuzzer runtime.
  clang libclang-rt-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${1:-}" != "--force" ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
