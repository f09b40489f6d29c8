#!/bin/bash
# SPDX-License-Identifier: MIT
# Every EXAMPLE of every manual page compiles, as C99 and as C11, without a
# warning.  A whole program (it has main) compiles as it stands, so it must
# include and define what it needs itself.  A fragment compiles inside a
# file of its own: the headers a host uses, then the fragment.  What it
# opens with up to its first blank line, when that is an #include or the
# comment "The program's own, declared elsewhere", stands at file scope;
# then its functions at file scope and its statements in a function's
# body.
# wakeq_cpp(3)'s compiles as C++17 and C++20 instead.
# usage: man_examples.sh CC CXX INCLUDE_DIR PAGE...
set -euo pipefail
cc=$1 cxx=$2 include=$3
shift 3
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
      # The declarations it opens with, if any.
      head=$(awk 'NR == 1 && /^(#include|\/\* The program.s own, declared elsewhere)/ { h = 1 } h && /^$/ { exit } h' <<<"$example")
      echo "$head"
      rest=$(tail -n +$(($(wc -l <<<"$head") + 1)) <<<"$example")
      [[ -n $head ]] || rest=$example
      # Functions: from a line that opens one at column 0 to its closing brace.
      awk '/^(static |void |int )[^;]*\)$/ { f = 1 } f { print } /^}/ { f = 0 }' <<<"$rest"
      echo "void example(void);"
      echo "void example(void)"
      echo "{"
      awk '/^(static |void |int )[^;]*\)$/ { f = 1 } !f { print } /^}/ { f = 0 }' <<<"$rest"
      echo "}"
    } >"$src"
  fi
  compiler=$cc standards="c99 c11"
  if [[ $name == *_cpp ]]; then
    mv "$src" "$src.cpp"
    src=$src.cpp compiler=$cxx standards="c++17 c++20"
  fi
  for std in $standards; do
    if ! "$compiler" -std=$std -Wall -Wextra -Werror -fsyntax-only -I"$include" "$src" 2>"$work/errors"; then
      echo "man examples: $name's EXAMPLE does not compile as $std:" >&2
      cat "$work/errors" "$src" >&2
      status=1
    fi
  done
  count=$((count + 1))
done
((status == 0)) && echo "man examples: $count pages' examples compile, the C ones as C99 and C11, the C++ one as C++17 and C++20"
exit $status
