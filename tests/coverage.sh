#!/bin/bash
# SPDX-License-Identifier: MIT
# The whole suite on the coverage build (gcc --coverage, -O0), then the
# lines and branches of the libraries' own sources (wakeq/, pxwrap/) that
# it ran, by gcovr.  Fails below every line and 95% of branches; branches
# only an exception or no path at all can take are not counted, and the few
# lines and branches no test can reach are marked GCOVR_EXCL_LINE or
# GCOVR_EXCL_BR_LINE where they stand, with the reason (docs/testing.md
# lists them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/coverage
mkdir -p build
find "$build" -name '*.gcda' -delete 2>/dev/null || true
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(($(nproc) * 4))}
cmake --workflow --preset test-coverage 2>&1 | tee build/test-coverage.log
# Lines count wherever a test ran them: in the libraries, and in the tests
# of their headers, which compile the private headers too, and of wakeq.hpp,
# which only the tests compile.  Branches count in the libraries as built:
# gcovr cannot match a branch of a header across programs that compile it
# (each numbers its branches its own way, and exceptions add edges of their
# own), so wakeq.hpp's are reported apart, and not held to the bound.
# A program whose threads still run while its counts are written (at a
# fork, or at exit with a waiter watching the lock) can leave an edge
# that gcov derives from the others a few below zero.  gcovr then counts
# that branch as not taken and says so on stderr: the bound errs low,
# never high.
common=(--root . --filter 'wakeq/' --filter 'pxwrap/' --exclude-throw-branches --exclude-unreachable-branches
        --gcov-ignore-parse-errors)
gcovr "${common[@]}" --json build/coverage-all.json "$build"
gcovr "${common[@]}" --exclude 'wakeq/wakeq.hpp' --json build/coverage-libraries.json "$build/wakeq" "$build/pxwrap"
echo "==== lines, every test"
gcovr --root . --add-tracefile build/coverage-all.json --txt
echo "==== branches of wakeq.hpp, as the tests compile it (not held to the bound)"
gcovr --root . --add-tracefile build/coverage-all.json --filter 'wakeq/wakeq.hpp' --txt --branches
echo "==== branches of the libraries as built"
gcovr --root . --add-tracefile build/coverage-libraries.json --txt --branches
lines=$(gcovr --root . --add-tracefile build/coverage-all.json --print-summary --fail-under-line 100 | sed -n 's/^lines: //p') \
  || { echo "coverage: lines $lines, under the bound of 100%"; exit 1; }
branches=$(gcovr --root . --add-tracefile build/coverage-libraries.json --print-summary --fail-under-branch 95 | sed -n 's/^branches: //p') \
  || { echo "coverage: branches $branches, under the bound of 95%"; exit 1; }
echo "coverage: lines $lines; branches of the libraries $branches"
