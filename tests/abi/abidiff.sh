#!/bin/bash
# SPDX-License-Identifier: MIT
# The ABI as a distribution checks it: the library against the baseline of
# a release (tests/CMakeLists.txt names which; abidw's record of its types, the layout of the exported
# timer_queue_t, its symbols and their versions).  Anything removed or
# changed fails, since a program linked against that release may break on
# it; an addition is reported.
# usage: abidiff.sh BASELINE LIBRARY
set -uo pipefail
report=$(abidiff "$1" "$2")
status=$?
echo "$report"
# abidiff's bits: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if ((status & (1 | 2 | 8))) || grep -Eq 'summary: ([1-9][0-9]* Removed|[0-9]+ Removed, [1-9][0-9]* Changed)' <<<"$report"; then
  echo "abidiff: $(basename "$2") breaks the ABI of $(basename "$1") (status $status)" >&2
  exit 1
fi
echo "abidiff: $(basename "$2") keeps the ABI of $(basename "$1")$( ((status & 4)) && echo ', with additions')"
