#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's C example is examples/hello.c as it is, but for its licence
# line, so what the suite builds (strict C99) and runs is what a reader sees.
# usage: readme_example.sh README HELLO_C
set -euo pipefail
shown=$(sed -n '/^```c$/,/^```$/{/^```/d;p}' "$1")
diff <(echo "$shown") <(grep -v 'SPDX-License-Identifier' "$2") >&2 ||
  { echo "readme: its C example differs from $(basename "$2") (< README, > file)" >&2; exit 1; }
echo "readme: its C example is $(basename "$2")"
