# SPDX-License-Identifier: MIT
# Building and running the consumer host against an installed libwakeq.
# Sourced; the caller sets `scratch`, a folder for logs and builds.
hosts_dir=$(dirname "${BASH_SOURCE[0]}")

# quiet COMMAND...: runs it, and shows its output only if it fails.
quiet() { "$@" >"$scratch/last.log" 2>&1 || { cat "$scratch/last.log"; exit 1; }; }

# cmake_host PREFIX OUTPUT_DIR: the host through find_package.
cmake_host() {
  quiet cmake -S "$hosts_dir" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$1"
  quiet cmake --build "$2"
  "$2/host"
}

# pkg_config_host PC_DIR OUTPUT: the host through pkg-config.
pkg_config_host() {
  local flags libdir
  flags=$(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs wakeq)
  libdir=$(PKG_CONFIG_PATH=$1 pkg-config --variable=libdir wakeq)
  # shellcheck disable=SC2086  # the flags are words
  cc -std=c99 -Wall -Wextra -Werror "$hosts_dir/host.c" $flags -Wl,-rpath,"$libdir" -o "$2"
  "$2"
}
