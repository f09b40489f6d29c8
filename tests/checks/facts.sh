#!/bin/bash
# SPDX-License-Identifier: MIT
# Facts the prose states, held against the code they come from:
#   - the version, as CMake has it, on every manual page, at the top of
#     both changelogs, and in the README's find_package line;
#   - each constant wakeq(3) states (the re-arm interval, the cap on how
#     far ahead the alarm is armed, the clock-step threshold, the stall
#     skip) and the record's size docs/design.md gives, as FACTS prints the
#     library's own constants.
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

((status == 0)) && echo "facts: the version $version and $(wc -l < <("$facts")) constants stand as the code has them"
exit $status
