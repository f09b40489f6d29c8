#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs the project into a scratch prefix, then builds and runs one host
# through find_package, one through pkg-config and the installed examples
# by their own CMakeLists.txt; then pkg-config with an absolute library
# folder.
# usage: run.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -euo pipefail
src=$1 build=$2 scratch=$3
here=$(dirname "$0")
rm -rf "$scratch"
mkdir -p "$scratch"
# shellcheck source=hosts.sh
source "$here/hosts.sh"

quiet cmake --install "$build" --prefix "$scratch/usr"
cmake_host "$scratch/usr" "$scratch/cmake-host"
pkg_config_host "$scratch/usr/lib/pkgconfig" "$scratch/pc-host"
examples_host "$scratch/usr/share/doc/wakeq/examples" "$scratch/usr" "$scratch/examples"

# An absolute library folder, as some distributions use, into a prefix
# that has empty include and share/man folders of its own, as a system's
# has: the uninstall must leave those and remove all the install made.
mkdir -p "$scratch/abs/include" "$scratch/abs/share/man"
before=$(cd "$scratch/abs" && find . | sort)
quiet cmake -S "$src" -B "$scratch/abs-build" -G Ninja -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX="$scratch/abs" -DCMAKE_INSTALL_LIBDIR="$scratch/abs/lib64"
quiet cmake --build "$scratch/abs-build"
quiet cmake --install "$scratch/abs-build"
pkg_config_host "$scratch/abs/lib64/pkgconfig" "$scratch/abs-host"
quiet cmake --build "$scratch/abs-build" --target uninstall
after=$(cd "$scratch/abs" && find . | sort)
if [ "$before" != "$after" ]; then
  echo "consumers: the uninstall did not leave the prefix as it found it:" >&2
  diff <(echo "$before") <(echo "$after") >&2
  exit 1
fi
echo "consumers: find_package and pkg-config hosts and the installed examples built and ran; the uninstall left the prefix as it was"
