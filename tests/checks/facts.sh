#!/bin/bash
# SPDX-License-Identifier: MIT
# Facts the prose states, held against the code they come from:
#   - the version, as CMake has it, on every manual page, at the top of
#     both changelogs, and in the README's find_package line;
#   - each constant wakeq(3) states (the re-arm interval, the cap on how
#     far ahead the alarm is armed, the clock-step threshold, the stall
#     skip) and the record's size docs/design.md gives, as FACTS prints the
#     library's own constants;
#   - every function of wakeq.h has a page, and wakeq(3)'s SYNOPSIS and
#     ATTRIBUTES name every function of wakeq.map;
#   - the version nodes docs/building.md names are wakeq.map's, the newest
#     among them;
#   - every public name of wakeq.hpp appears in wakeq_cpp(3);
#   - the README's performance table quotes docs/benchmark.md's run: it
#     names that run's commit, and each of its figures is a median there.
# usage: facts.sh SOURCE_DIR VERSION FACTS
set -euo pipefail
src=$1 version=$2 facts=$3
status=0
drift() { echo "facts: $*" >&2; status=1; }

for page in "$src"/docs/man/*.3; do
  [[ -L $page ]] && continue
  grep -q "^\.TH .*\"libwakeq $version\"" "$page" || drift "$(basename "$page") does not say libwakeq $version"
done
head -1 "$src/debian/changelog" | grep -q "^libwakeq ($version)" || drift "debian/changelog does not begin with $version"
[[ $(grep -m1 '^## [0-9]' "$src/CHANGELOG.md") == "## $version" ]] || drift "CHANGELOG.md's latest release is not $version"
grep -q "find_package(wakeq ${version%.*} " "$src/README.md" || drift "the README's find_package does not ask for ${version%.*}"

declare -A value
while read -r name v; do value[$name]=$v; done < <("$facts")
page=$src/docs/man/wakeq.3
says() { grep -q -- "$2" "$1" || drift "$(basename "$1") does not say '$2' ($3)"; }
says "$page" "every ${value[rearm_ms]} ms until" "the re-arm interval, poll_ns"
says "$page" "clock of ${value[step_s]} s or more" "the clock-step threshold, step_ns"
says "$page" "waits ${value[ahead_s]} seconds" "the cap on arming ahead, max_ahead_ns"
says "$page" "behind it ${value[skip_ms]} ms at most" "the stall skip, skip_after_ms"
says "$src/docs/design.md" "A record is ${value[record_bytes]} bytes" "the record's budget, timer_record_budget"

# A section of a manual page, from its .SH to the next.
section() { awk -v want="$2" '/^\.SH/ { on = ($2 == want) } on' "$1" | sed 's/\\f[BIPR]//g'; }

header_functions=$(sed -nE 's/^[a-z][^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*\);$/\1/p' "$src/wakeq/wakeq.h" | sort -u)
map_names=$(sed -nE 's/^    ([A-Za-z_][A-Za-z0-9_]*);$/\1/p' "$src/wakeq/wakeq.map" | sort -u)
for f in $header_functions; do
  [[ -e $src/docs/man/$f.3 ]] || drift "wakeq.h's $f has no page docs/man/$f.3"
done
synopsis=$(section "$page" SYNOPSIS) attributes=$(section "$page" ATTRIBUTES)
for f in $(comm -12 <(echo "$header_functions") <(echo "$map_names")); do
  grep -qw -- "$f" <<<"$synopsis" || drift "wakeq(3)'s SYNOPSIS does not name $f, which wakeq.map exports"
  grep -qw -- "$f" <<<"$attributes" || drift "wakeq(3)'s ATTRIBUTES does not name $f, which wakeq.map exports"
done

nodes=$(sed -nE 's/^(WAKEQ_[0-9]+) \{.*/\1/p' "$src/wakeq/wakeq.map")
named=$(grep -oE 'WAKEQ_[0-9]+' "$src/docs/building.md" | sort -u)
for n in $named; do
  grep -qx "$n" <<<"$nodes" || drift "docs/building.md names $n, which wakeq.map does not have"
done
newest=$(tail -1 <<<"$nodes")
grep -qx "$newest" <<<"$named" || drift "docs/building.md does not name wakeq.map's newest node, $newest"

# The C++ header's public names: outside namespace detail, and in the
# class but for its private part.
cpp_names=$(awk '/^namespace detail/ { skip = 1 } skip && /^} \/\/ namespace detail/ { skip = 0; next } skip { next }
  /^class / { inclass = 1; print; next } inclass && /^};/ { inclass = 0; priv = 0; next }
  inclass && /^private:/ { priv = 1 } inclass && /^public:/ { priv = 0 }
  !inclass && /^[A-Za-z]/ { print } inclass && !priv && /^    [A-Za-z~]/ { print }' "$src/wakeq/wakeq.hpp" |
  grep -vE '^\s*(//|template|friend|return|static_assert|using|namespace|#|private|public)' |
  sed -E 's/^class ([a-z_]+).*/\1(/' | grep -oE '^[^(]*\(' | grep -oE '[A-Za-z_][A-Za-z0-9_]*\($' | tr -d '(' | sort -u)
[[ -n $cpp_names ]] || drift "no public name found in wakeq.hpp"
for n in $cpp_names; do
  grep -qw -- "$n" "$src/docs/man/wakeq_cpp.3" || drift "wakeq_cpp(3) does not name wakeq.hpp's $n"
done

# The README's performance table: the rows between its "## Performance"
# heading and the next, each figure a number in a cell after the first.
bench_commit=$(sed -nE 's/^Measured .* on commit ([0-9a-f]+)[,:].*/\1/p' "$src/docs/benchmark.md" | head -1)
performance=$(awk '/^## / { on = ($0 == "## Performance") } on' "$src/README.md")
[[ -n $bench_commit ]] || drift "docs/benchmark.md names no commit"
grep -q -- "$bench_commit" <<<"$performance" || drift "the README's performance section does not name docs/benchmark.md's commit $bench_commit"
figures=$(grep '^| ' <<<"$performance" | tail -n +3 | cut -d'|' -f3- | grep -oE '[0-9]([0-9,]*[0-9])?(\.[0-9]+)?' || true)
[[ -n $figures ]] || drift "the README's performance table has no figures"
for v in $figures; do
  grep -qE -- "/ ${v//./\\.}( |\()" "$src/docs/benchmark.md" ||
    drift "the README's figure $v is no median in docs/benchmark.md"
done

((status == 0)) && echo "facts: the version $version, $(wc -l < <("$facts")) constants, the pages of $(wc -w <<<"$header_functions") functions, the version nodes, $(wc -w <<<"$cpp_names") C++ names and the README's $(wc -w <<<"$figures") figures stand as the code and docs/benchmark.md have them"
exit $status
