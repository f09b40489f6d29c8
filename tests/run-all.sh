#!/bin/bash
# The whole suite, three times: the plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer.  Any report fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

for build in default asan tsan; do
  workflow=test
  [[ $build == default ]] || workflow=test-$build
  echo "==== $build"
  cmake --workflow --preset "$workflow"
  # What the torture and model runs proved, from ctest's log of all output.
  grep -h -e '^torture:' -e '^model:' "build/$build/Testing/Temporary/LastTest.log" || true
done
