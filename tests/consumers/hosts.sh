# SPDX-License-Identifier: MIT
# Building and running the consumer host against an installed libwakeq.
# Sourced; the caller sets `scratch`, a folder for logs and builds.
hosts_dir=$(dirname "${BASH_SOURCE[0]}")

# quiet COMMAND...: runs it, and shows its output only if it fails.
quiet() { "$@" >"$scratch/last.log" 2>&1 || { cat "$scratch/last.log"; exit 1; }; }

# linked_statically PROGRAM: it needs neither shared library.
linked_statically() {
  ! readelf -d "$1" | grep -q 'NEEDED.*lib\(wakeq\|pxwrap\)' || { echo "$1 needs a shared libwakeq" >&2; exit 1; }
}

# cmake_host PREFIX OUTPUT_DIR: the hosts through find_package, shared and
# static.
cmake_host() {
  quiet cmake -S "$hosts_dir" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$1"
  quiet cmake --build "$2"
  "$2/host"
  linked_statically "$2/static_host"
  "$2/static_host"
}

# pkg_config_host PC_DIR OUTPUT [SYSROOT]: the hosts through pkg-config,
# shared and static; SYSROOT for files unpacked under another root.
pkg_config_host() {
  local pc="env PKG_CONFIG_PATH=$1 PKG_CONFIG_SYSROOT_DIR=${3:-}" libdir
  libdir=$($pc pkg-config --variable=libdir wakeq)  # with the sysroot in front
  # shellcheck disable=SC2046  # the flags are words
  cc -std=c99 -Wall -Wextra -Werror "$hosts_dir/host.c" $($pc pkg-config --cflags --libs wakeq) \
     -Wl,-rpath,"$libdir" -o "$2"
  "$2"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror "$hosts_dir/host.c" $($pc pkg-config --cflags wakeq) \
     -Wl,-Bstatic $($pc pkg-config --static --libs wakeq) -Wl,-Bdynamic -o "$2-static"
  linked_statically "$2-static"
  "$2-static"
}

# examples_host EXAMPLES_DIR PREFIX OUTPUT_DIR: the installed examples, built
# by their own CMakeLists.txt against the installed package, and run.
examples_host() {
  quiet cmake -S "$1" -B "$3" -G Ninja -DCMAKE_PREFIX_PATH="$2"
  quiet cmake --build "$3"
  "$3/hello" | grep -qx 'one second later' || { echo "the installed hello did not ring" >&2; exit 1; }
  "$3/hello_cpp" | grep -qx 'one second later' || { echo "the installed hello_cpp did not ring" >&2; exit 1; }
  # valgrind clean with the installed suppressions, where valgrind is.
  if command -v valgrind >/dev/null; then
    quiet valgrind --leak-check=full --error-exitcode=1 --suppressions="$2/share/wakeq/valgrind.supp" "$3/hello"
  fi
}
