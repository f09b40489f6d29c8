#!/bin/bash
# SPDX-License-Identifier: MIT
# Every manual page renders without a single groff warning, tables and all,
# at the 80 columns of a terminal (man's line length there is 78 ens), and
# mandoc's lint finds nothing either; a page that is another's other name
# is a link to a page that is there, so that `man -l` renders it from the
# source tree as from an install.
set -euo pipefail
status=0
for page in "$@"; do
  if [[ -L $page ]]; then
    [[ -f $page ]] || { echo "$(basename "$page"): links to $(readlink "$page"), which is missing" >&2; status=1; }
    continue
  fi
  warnings=$(groff -t -ww -man -Tutf8 -rLL=78n -z "$page" 2>&1)
  if command -v mandoc >/dev/null; then
    warnings+=$(mandoc -T lint -W warning "$page" 2>&1 | sed 's|^[^:]*/||' || true)
  fi
  if [[ -n $warnings ]]; then
    echo "$(basename "$page"): $warnings" >&2
    status=1
  fi
done
((status == 0)) && echo "man: $# pages render without warnings at 80 columns"
exit $status
