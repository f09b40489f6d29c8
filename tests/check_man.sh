#!/bin/bash
# SPDX-License-Identifier: MIT
# Every manual page renders without a single groff warning.
set -euo pipefail
status=0
for page in "$@"; do
  warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
  if [[ -n $warnings ]]; then
    echo "$(basename "$page"): $warnings" >&2
    status=1
  fi
done
((status == 0)) && echo "man: $# pages render without warnings"
exit $status
