#!/bin/bash
# SPDX-License-Identifier: MIT
# The static library's fence: an archive has no version script to hide its
# private functions, so each must have internal linkage.  It defines as
# global exactly the names of the shared library's checked-in list.
# usage: archive.sh ARCHIVE SYMBOLS
set -euo pipefail
archive=$1 list=$2

# What a program that links the archive meets as it links: every defined
# global name, hidden or not (hidden only keeps a name out of a shared
# object), and the weak ones of default visibility; a hidden weak one, such
# as the probes' semaphore base, clashes with nothing.
global=$(readelf -s --wide "$archive" |
         awk '$7 != "UND" && ($5 == "GLOBAL" || ($5 == "WEAK" && $6 == "DEFAULT")) { print $8 }' | sort)
diff <(sed 's/@.*//' "$list" | sort) <(echo "$global") >&2 ||
  { echo "abi: $(basename "$archive"): global names differ from $(basename "$list") (< missing, > extra)" >&2; exit 1; }
echo "abi: $(basename "$archive"): $(wc -l <<<"$global") global names as listed"
