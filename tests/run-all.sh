#!/bin/bash
# SPDX-License-Identifier: MIT
# The whole suite, four times: the plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, and clang's build; then once
# more on the coverage build, which must run every line of the libraries
# and 95% of their branches; the fuzzer of call sequences, its corpus and
# 60 s; then the lock's model, once, and its mutants, each of which it
# must catch.  Any report fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
# Most cases sleep on their timers, so four at a time per core keep the
# machine busy without holding up the ones that measure time.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(($(nproc) * 4))}
passed=0
for build in default asan tsan clang; do
  workflow=test
  [[ $build == default ]] || workflow=test-$build
  echo "==== $build"
  cmake --workflow --preset "$workflow" 2>&1 | tee "build/$workflow.log"
  # What the torture and model runs proved, from ctest's log of all output.
  grep -h -e '^torture' -e '^model:' "build/$build/Testing/Temporary/LastTest.log" || true
  read -r total < <(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "build/$workflow.log")
  passed=$((passed + total))
done
echo "==== coverage"
tests/coverage.sh
read -r total < <(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' build/test-coverage.log)
passed=$((passed + total))
echo "==== fuzz"
tests/fuzz/run.sh 60
echo "==== model"
tests/model/check.sh | grep "^model ("
tests/model/mutants.sh
# Any failure has ended the script before this line.
echo "run-all: $passed passed, 0 failed"
