#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks the lock's model with spin, every interleaving: an assertion that
# fails, or a thread left waiting at the end, fails this script.  It takes
# about three minutes and 4.4 GB.
set -euo pipefail
model=$(cd "$(dirname "$0")" && pwd)/queue_lock.pml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
spin -a "$model"
cc -O2 -DSAFETY -DCOLLAPSE -o pan pan.c
./pan -m1000000 -w27 > report
grep -v '^Depth=' report
grep -q 'errors: 0$' report
grep -q '^Full statespace search' report
echo "model: the lock's model holds in $(sed -n 's/^ *\([0-9]*\) states, stored.*/\1/p' report) states"
