#!/bin/bash
# SPDX-License-Identifier: MIT
# A checkout configures and builds the libraries and the demo where
# GoogleTest cannot be found, as on a user's machine without it, and says
# that it leaves the tests out.
# usage: without_gtest.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1 scratch=$2
rm -rf "$scratch"
log=$(cmake -S "$src" -B "$scratch" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || { echo "$log"; exit 1; }
grep -q "GoogleTest not found: building without the tests" <<<"$log" || { echo "$log"; echo "without gtest: no word of the tests left out" >&2; exit 1; }
cmake --build "$scratch" >"$scratch.log" 2>&1 || { cat "$scratch.log"; exit 1; }
for built in lib/libwakeq.so.0 lib/libwakeq.a lib/libpxwrap.a bin/demo bin/hello; do
  [[ -e $scratch/$built ]] || { echo "without gtest: $built was not built" >&2; exit 1; }
done
echo "without gtest: the libraries and the examples build, the tests are left out"
