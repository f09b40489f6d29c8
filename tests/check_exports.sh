#!/bin/bash
# The library exports exactly the names of its export map, records no run
# path but $ORIGIN, and needs libpxwrap but not the C++ runtime.
set -euo pipefail
lib=$1 map=$2

fail() { echo "check_exports: $*" >&2; exit 1; }

dynamic=$(readelf -d "$lib")
runpath=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
[[ $runpath == '$ORIGIN' ]] || fail "run path is '$runpath', not '\$ORIGIN'"
grep -q 'NEEDED.*\[libpxwrap\.so' <<<"$dynamic" || fail "libpxwrap is not needed"
! grep -q 'NEEDED.*libstdc++' <<<"$dynamic" || fail "needs the C++ runtime"

exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
wanted=$(sed -n 's/^ *\([A-Za-z_][A-Za-z_0-9]*\);$/\1/p' "$map" | sort)
diff <(echo "$wanted") <(echo "$exported") >&2 || fail "exports differ from the map (< missing, > extra)"
echo "check_exports: $(wc -l <<<"$exported") names, run path \$ORIGIN"
