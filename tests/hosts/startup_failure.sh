#!/bin/bash
# SPDX-License-Identifier: MIT
# A host whose libwakeq cannot start its alarm thread (no_threads preloaded)
# ends with status 1 before main, with the wrapper's line and one that
# names the library.
# usage: startup_failure.sh HOST
set -uo pipefail
out=$("$1" 2>&1)
status=$?
printf '%s\n' "$out"
[[ $status -eq 1 ]] || { echo "startup: exit status $status, not 1" >&2; exit 1; }
grep -q '^PTHREAD_CREATE: pthread_create: ' <<<"$out" || { echo "startup: no line from the wrapper" >&2; exit 1; }
grep -q '^libwakeq: could not start its alarm thread' <<<"$out" || { echo "startup: no line naming libwakeq" >&2; exit 1; }
