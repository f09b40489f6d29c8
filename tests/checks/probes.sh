#!/bin/bash
# SPDX-License-Identifier: MIT
# The library carries exactly the tracing probes that docs/tracing.md
# documents, all of provider wakeq.
# usage: probes.sh LIBRARY TRACING_DOC
set -euo pipefail
notes=$(readelf -n "$1")
built=$(sed -n 's/^ *Name: //p' <<<"$notes" | sort -u)
documented=$(sed -n 's/^| `\([a-z_]*\)(.*/\1/p' "$2" | sort -u)
providers=$(sed -n 's/^ *Provider: //p' <<<"$notes" | sort -u)
[[ $providers == wakeq ]] || { echo "probes: providers are '$providers', not wakeq" >&2; exit 1; }
diff <(echo "$documented") <(echo "$built") >&2 || { echo "probes: built differ from documented (< documented, > built)" >&2; exit 1; }
echo "probes: $(wc -l <<<"$built") probes, as documented"
