#!/bin/bash
# SPDX-License-Identifier: MIT
# Lateness of timers while threads set timers as fast as they can, and the
# cost of a set+delete pair, for this tree's libwakeq and an earlier one,
# side by side in one run: the same benchmark binary loads each in turn.
# Writes docs/liveness.md.
#
#   bench/liveness.sh [REV]   REV: the earlier library (default: the last
#                             commit whose every setting re-armed the alarm)
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:-271b222}

cmake --preset bench >/dev/null
cmake --build --preset bench --target liveness
bin=build/bench/bin/liveness

old=build/liveness-before
rm -rf "$old"
mkdir -p "$old/src"
git archive "$before" | tar -x -C "$old/src"
cmake -S "$old/src" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$old/build" --target wakeq
LD_LIBRARY_PATH=$old/build/lib ldd "$bin" | grep -q "$old/build/lib/libwakeq.so.0" ||
  { echo "liveness: the earlier library is not the one loaded" >&2; exit 1; }

# run LABEL ARGS...: one measurement, its line tagged with the library.
run() {
  local label=$1
  shift
  if [[ $label == before ]]; then
    LD_LIBRARY_PATH=$old/build/lib "$bin" "$@"
  else
    "$bin" "$@"
  fi | sed "s/^/$label /"
}

results=build/liveness.txt
: >"$results"
for round in 1 2 3; do
  for pending in 100 1000000; do
    for label in after before; do run $label cost $pending | tee -a "$results"; done
  done
done
for threads in 1 8; do
  for label in after before; do run $label lateness $threads 10 | tee -a "$results"; done
done

awk -v rev="$before" '
  function field(name,   i) { for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) return substr($i, length(name) + 2) }
  $2 == "cost" { key = field("pending"); v = field("set_delete_ns") + 0
                 ns[$1, key] = ns[$1, key] (ns[$1, key] ? ", " : "") v
                 if (!(($1, key) in best) || v < best[$1, key]) best[$1, key] = v }
  $2 == "lateness" { t = field("threads"); late[$1, t] = sprintf("%s s | %s s | %s s | %s of %s", field("median"), field("p99"), field("max"), field("fell_due"), field("settings")) }
  END {
    print "# Liveness: lateness under a stream of settings"
    print ""
    print "Written by `bench/liveness.sh` from one run: this tree (after) and " rev " (before), loaded in turn by one binary."
    print ""
    print "| set+delete pair | pending | after, ns (3 rounds) | before, ns (3 rounds) | after ÷ before, best of each |"
    print "|---|---:|---|---|---:|"
    split("100 1000000", counts, " ")
    for (i = 1; i <= 2; ++i) { c = counts[i]; printf "| far timer | %s | %s | %s | %.2f |\n", c, ns["after", c], ns["before", c], best["after", c] / best["before", c] }
    print ""
    print "Threads set timers without a pause for 10 seconds: a far timer deleted at once, and every 64th a one-second timer that rings. Lateness of the timers that fell due meanwhile, from the start of their due second:"
    print ""
    print "| threads | library | median | 99th percentile | maximum | sampled timers of all settings |"
    print "|---:|---|---:|---:|---:|---:|"
    for (t = 1; t <= 8; t *= 8) for (j = 0; j < 2; ++j) { l = j ? "before" : "after"; printf "| %d | %s | %s |\n", t, l, late[l, t] }
  }' "$results" >docs/liveness.md
echo "wrote docs/liveness.md"
