#!/bin/bash
# SPDX-License-Identifier: MIT
# The ABI fence: a library exports exactly the versioned names of its
# checked-in list, needs what it should and nothing of the C++ runtime, and
# records no run path but $ORIGIN.  A change to the interface has to change
# the list with it.
# usage: check.sh LIBRARY SYMBOLS [NEEDED-LIBRARY...]
set -euo pipefail
lib=$1 list=$2
shift 2

fail() { echo "abi: $(basename "$lib"): $*" >&2; exit 1; }

exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sort)
diff <(sort "$list") <(echo "$exported") >&2 || fail "exports differ from $(basename "$list") (< missing, > extra)"

dynamic=$(readelf -d "$lib")
runpath=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
[[ $runpath == '$ORIGIN' ]] || fail "run path is '$runpath', not '\$ORIGIN'"
! grep -q 'NEEDED.*libstdc++' <<<"$dynamic" || fail "needs the C++ runtime"
for needed in "$@"; do
  grep -q "NEEDED.*\[$needed\]" <<<"$dynamic" || fail "does not need $needed"
done
echo "abi: $(basename "$lib"): $(wc -l <<<"$exported") names as listed, run path \$ORIGIN"
