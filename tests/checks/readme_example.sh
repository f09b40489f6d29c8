#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's C and C++ examples are examples/hello.c and hello.cpp as
# they are, but for their licence lines, so what the suite builds (strict
# C99, C++17) and runs is what a reader sees.
# usage: readme_example.sh README HELLO_C HELLO_CPP
set -euo pipefail
same() {  # fence file
  shown=$(sed -n "/^\`\`\`$1\$/,/^\`\`\`\$/{/^\`\`\`/d;p}" "$README")
  diff <(echo "$shown") <(grep -v 'SPDX-License-Identifier' "$2") >&2 ||
    { echo "readme: its $1 example differs from $(basename "$2") (< README, > file)" >&2; exit 1; }
  echo "readme: its $1 example is $(basename "$2")"
}
README=$1
same c "$2"
same cpp "$3"
