#!/bin/bash
# SPDX-License-Identifier: MIT
# The whole suite on the coverage build (gcc --coverage, -O0), then the
# lines and branches of the libraries' own sources (wakeq/, pxwrap/) that
# it ran, by gcovr.  Fails below every line and 95% of branches; branches
# only an exception or no path at all can take are not counted, and the few
# lines no test can reach are marked GCOVR_EXCL_LINE where they stand, with
# the reason (docs/testing.md lists them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/coverage
mkdir -p build
find "$build" -name '*.gcda' -delete 2>/dev/null || true
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(($(nproc) * 4))}
cmake --workflow --preset test-coverage 2>&1 | tee build/test-coverage.log
# The counts are read once; then lines and branches per file, and the
# totals against the bounds, which fail the script when either is short.
gcovr --root . --object-directory "$build" --filter 'wakeq/' --filter 'pxwrap/' \
      --exclude-throw-branches --exclude-unreachable-branches --json build/coverage.json
gcovr --root . --add-tracefile build/coverage.json --txt
gcovr --root . --add-tracefile build/coverage.json --txt --branches --print-summary \
      --fail-under-line 100 --fail-under-branch 95 \
  || { echo "coverage: under the bounds (100% of lines, 95% of branches)"; exit 1; }
