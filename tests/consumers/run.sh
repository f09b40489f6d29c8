#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs the project into a scratch prefix, then builds and runs one host
# through find_package and one through pkg-config; then the same for
# pkg-config with an absolute library folder.
# usage: run.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -euo pipefail
src=$1 build=$2 scratch=$3
here=$(dirname "$0")
rm -rf "$scratch"
mkdir -p "$scratch"
quiet() { "$@" >"$scratch/last.log" 2>&1 || { cat "$scratch/last.log"; exit 1; }; }

pkg_config_host() {  # PREFIX_PC_DIR OUTPUT
  local flags
  flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs wakeq)
  local libdir
  libdir=$(PKG_CONFIG_PATH=$1 pkg-config --variable=libdir wakeq)
  # shellcheck disable=SC2086  # the flags are words
  cc -std=c99 -Wall -Wextra -Werror "$here/host.c" $flags -Wl,-rpath,"$libdir" -o "$2"
  "$2"
}

quiet cmake --install "$build" --prefix "$scratch/usr"
quiet cmake -S "$here" -B "$scratch/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/usr"
quiet cmake --build "$scratch/cmake-host"
"$scratch/cmake-host/host"
pkg_config_host "$scratch/usr/lib/pkgconfig" "$scratch/pc-host"

# An absolute library folder, as some distributions use.
quiet cmake -S "$src" -B "$scratch/abs-build" -G Ninja -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX="$scratch/abs" -DCMAKE_INSTALL_LIBDIR="$scratch/abs/lib64"
quiet cmake --build "$scratch/abs-build" --target wakeq
quiet cmake --install "$scratch/abs-build"
pkg_config_host "$scratch/abs/lib64/pkgconfig" "$scratch/abs-host"
echo "consumers: find_package and pkg-config hosts built and ran"
