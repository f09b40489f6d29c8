#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's C example is examples/hello.c as it is, but for its licence
# line, so what the suite builds (strict C99) and runs is what a reader
# sees; and the README points to examples/hello.cpp, which the suite
# builds as C++17 and runs.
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
grep -q "examples/$(basename "$3")" "$README" ||
  { echo "readme: it does not point to examples/$(basename "$3")" >&2; exit 1; }
echo "readme: it points to examples/$(basename "$3")"
