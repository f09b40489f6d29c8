#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs careless_host and holds its output to this: each of its four idle
# threads named once, by id and name, before the ring came.  On a loaded
# machine the ring may reach one of them instead of the alarm thread and
# end the process, as it does a careless program: then the names must come
# before that line.
# usage: careless.sh CARELESS_HOST
set -euo pipefail
out=$("$1" 2>&1) || true
printf '%s\n' "$out"
ring=$(grep -n -m1 -e '^careless host: the ring came$' -e '^Got SIGALRM' <<<"$out" | cut -d: -f1)
[ -n "$ring" ] || { echo "careless: the ring never came" >&2; exit 1; }
for i in 0 1 2 3; do
  lines=$(grep -n "^libwakeq: thread idle-$i\[[0-9]*\] leaves SIGALRM unblocked" <<<"$out" | cut -d: -f1)
  [ "$(wc -l <<<"$lines")" = 1 ] && [ -n "$lines" ] || { echo "careless: idle-$i named ${lines:+more than }${lines:-never}" >&2; exit 1; }
  ((lines < ring)) || { echo "careless: idle-$i named after the ring" >&2; exit 1; }
done
echo "careless: every idle thread named once, before the ring"
