#!/bin/bash
# SPDX-License-Identifier: MIT
# Every EXAMPLE of every manual page compiles, as C99 and as C11, without a
# warning.  A whole program (it has main) compiles as it stands, so it must
# include and define what it needs itself.  A fragment compiles inside a
# file of its own: the headers a host uses, the declarations the page gives
# in its `.\" example-prelude:` comments, then the fragment, its functions
# at file scope and its statements in a function's body.
# usage: man_examples.sh CC INCLUDE_DIR PAGE...
set -euo pipefail
cc=$1 include=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 count=0
for page in "$@"; do
  [[ -L $page ]] && continue
  # The EXAMPLE section's .EX blocks, with roff's escapes undone.
  example=$(awk '/^\.SH/ { in_example = ($2 == "EXAMPLE") } in_example && /^\.EE/ { p = 0 }
                 in_example && p { print } in_example && /^\.EX/ { p = 1 }' "$page" |
            sed -e 's/\\-/-/g' -e 's/\\&\.\.\./\/* ... *\//g' -e 's/\\&//g' -e 's/\\e/\\/g')
  [[ -n $example ]] || continue
  name=$(basename "$page" .3)
  src=$work/$name.c
  if grep -q '^int main' <<<"$example"; then
    echo "$example" >"$src"
  else
    {
      printf '#define _POSIX_C_SOURCE 200809L\n'
      printf '#include <%s>\n' semaphore.h signal.h stdint.h stdio.h stdlib.h wakeq.h
      sed -n 's/^\.\\" example-prelude: //p' "$page"
      # Functions: from a line that opens one at column 0 to its closing brace.
      awk '/^(static |void |int )[^;]*\)$/ { f = 1 } f { print } /^}/ { f = 0 }' <<<"$example"
      echo "void example(void);"
      echo "void example(void)"
      echo "{"
      awk '/^(static |void |int )[^;]*\)$/ { f = 1 } !f { print } /^}/ { f = 0 }' <<<"$example"
      echo "}"
    } >"$src"
  fi
  for std in c99 c11; do
    if ! "$cc" -std=$std -Wall -Wextra -Werror -fsyntax-only -I"$include" "$src" 2>"$work/errors"; then
      echo "man examples: $name's EXAMPLE does not compile as $std:" >&2
      cat "$work/errors" "$src" >&2
      status=1
    fi
  done
  count=$((count + 1))
done
((status == 0)) && echo "man examples: $count pages' examples compile as C99 and C11"
exit $status
