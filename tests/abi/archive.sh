#!/bin/bash
# SPDX-License-Identifier: MIT
# The static library's fence: an archive has no version script to hide its
# private functions, so each must have internal linkage.  It defines as
# global exactly the names of the shared library's checked-in list.
# usage: archive.sh ARCHIVE SYMBOLS
set -euo pipefail
archive=$1 list=$2

global=$(nm -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | sort)
diff <(sed 's/@.*//' "$list" | sort) <(echo "$global") >&2 ||
  { echo "abi: $(basename "$archive"): global names differ from $(basename "$list") (< missing, > extra)" >&2; exit 1; }
echo "abi: $(basename "$archive"): $(wc -l <<<"$global") global names as listed"
