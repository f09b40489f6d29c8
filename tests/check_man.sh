#!/bin/bash
# SPDX-License-Identifier: MIT
# Every manual page renders without a single groff warning, tables and all,
# at the 80 columns of a terminal (man's line length there is 78 ens); a
# page that only points to another (.so) names one that is there.
set -euo pipefail
status=0
for page in "$@"; do
  target=$(sed -n 's/^\.so man3\///p' "$page")
  if [[ -n $target ]]; then
    [[ -f $(dirname "$page")/$target ]] || { echo "$(basename "$page"): points to $target, which is missing" >&2; status=1; }
    continue
  fi
  warnings=$(groff -t -ww -man -Tutf8 -rLL=78n -z "$page" 2>&1)
  if [[ -n $warnings ]]; then
    echo "$(basename "$page"): $warnings" >&2
    status=1
  fi
done
((status == 0)) && echo "man: $# pages render without warnings at 80 columns"
exit $status
