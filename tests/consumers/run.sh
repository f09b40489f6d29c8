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

# An absolute library folder, as some distributions use.
quiet cmake -S "$src" -B "$scratch/abs-build" -G Ninja -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX="$scratch/abs" -DCMAKE_INSTALL_LIBDIR="$scratch/abs/lib64"
quiet cmake --build "$scratch/abs-build"
quiet cmake --install "$scratch/abs-build"
pkg_config_host "$scratch/abs/lib64/pkgconfig" "$scratch/abs-host"
echo "consumers: find_package and pkg-config hosts and the installed examples built and ran"
