#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks the lock's model with spin, every interleaving, in two settings:
# as it stands, and with one skip of a turn at the gate.  An assertion
# that fails, or a thread left waiting at the end, fails this script.
# docs/testing.md gives how long it takes, and the memory.
set -euo pipefail
model=$(cd "$(dirname "$0")" && pwd)/queue_lock.pml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

check() {
  local setting=$1; shift
  spin "$@" -a "$model"
  # pan.c is generated: its warnings are spin's, not ours.
  cc -O2 -w -DSAFETY -DCOLLAPSE -o pan pan.c
  ./pan -m1000000 -w27 > report
  grep -v '^Depth=' report
  grep -q 'errors: 0$' report
  grep -q '^Full statespace search' report
  echo "model ($setting): the lock's model holds in $(awk '/states, stored/ { printf "%d", $1 }' report) states"
}

check "as it stands"
check "one skip" -DSKIPS=1
