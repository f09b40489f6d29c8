#!/bin/bash
# SPDX-License-Identifier: MIT
# What each of the lock's mechanisms is worth: the library is built once
# as it stands and once without each (a one-line change to
# wakeq/queue_lock.h, listed in bench/mechanisms.txt), and every build runs
# the same rows in interleaved rounds (WAKEQ_BENCH_ROUNDS, default 5),
# libevent's locked base and the plain mutex's floor once a round beside
# them; with a commit as well, the library as it was there runs beside
# them too ("start").  Rows: set+delete
# contention at 1-16 threads, on all processors and pinned to eight
# (taskset -c 0-7); 64 setters while timers and sleeps fall due; the
# one-thread pair at 100 and 1,000,000 pending; the dispatch of 1,000,000
# timers due together.  Prints the table of docs/testing.md's "What each
# of the lock's mechanisms is worth"; takes 15 to 20 minutes.
#
#   [WAKEQ_MECHANISMS_VARIANTS=...] [WAKEQ_MECHANISMS_ROWS=contention] \
#   bench/mechanisms.sh [ROUNDS [COMMIT]]
set -euo pipefail
cd "$(dirname "$0")/.."
.ci/install-missing cmake ninja-build g++ pkg-config libbenchmark-dev libevent-dev libuv1-dev python3 rsync

rounds=${1:-${WAKEQ_BENCH_ROUNDS:-5}}
start=${2:-}
out=build/mechanisms
lock=wakeq/queue_lock.h

# name | what the change does | sed expression on the lock
variants=(
  "as-is|the lock as it stands|"
)
# Each variant's sed must change the file: a line that no longer matches
# stops the script rather than measuring the lock as it stands twice.
# WAKEQ_MECHANISMS_VARIANTS (names, space-separated) keeps only those;
# WAKEQ_MECHANISMS_ROWS=contention runs the contention rows alone.
keep=${WAKEQ_MECHANISMS_VARIANTS:-}
rows=${WAKEQ_MECHANISMS_ROWS:-all}
while IFS='|' read -r name what expr; do
  [ -n "$name" ] || continue
  [ -z "$keep" ] || [[ " $keep " == *" $name "* ]] || continue
  variants+=("$name|$what|$expr")
done < bench/mechanisms.txt

rm -rf "$out"
mkdir -p "$out"
if [ -n "$start" ]; then
  mkdir -p "$out/start"
  git archive "$start" | tar -x -C "$out/start"
  (cd "$out/start" && cmake --preset bench >/dev/null && cmake --build --preset bench --target wakeq_bench >/dev/null)
  echo "built start: the library at $(git rev-parse --short "$start")"
  variants+=("start|the library at $start|")
fi
for v in "${variants[@]}"; do
  IFS='|' read -r name what expr <<<"$v"
  [ "$name" = start ] && continue
  tree="$out/$name"
  rsync -a --exclude build --exclude .git ./ "$tree/"
  if [ -n "$expr" ]; then
    sed -i -e "$expr" "$tree/$lock"
    if cmp -s "$lock" "$tree/$lock"; then
      echo "mechanisms.sh: '$name' changes nothing in $lock" >&2
      exit 1
    fi
  fi
  (cd "$tree" && cmake --preset bench >/dev/null && cmake --build --preset bench --target wakeq_bench >/dev/null)
  echo "built $name: $what"
done

bench() { "$@" --benchmark_out_format=json --benchmark_format=console >/dev/null 2>&1; }
contention='^contention/random/100000/wakeq/'
for round in $(seq "$rounds"); do
  echo "==== round $round of $rounds"
  peer="$out/as-is/build/bench/bin/wakeq_bench"
  bench "$peer" --benchmark_filter='^contention/random/100000/(libevent_heap|floor)/' \
        --benchmark_out="$out/peers.all.$round.json"
  bench taskset -c 0-7 "$peer" --benchmark_filter='^contention/random/100000/(libevent_heap|floor)/' \
        --benchmark_out="$out/peers.pinned.$round.json"
  # A new order each round, so that no build always runs first or last.
  for v in $(printf '%s\n' "${variants[@]}" | cut -d'|' -f1 | shuf); do
    bin="$out/$v/build/bench/bin/wakeq_bench"
    bench "$bin" --benchmark_filter="$contention" --benchmark_out="$out/$v.all.$round.json"
    bench taskset -c 0-7 "$bin" --benchmark_filter="$contention" --benchmark_out="$out/$v.pinned.$round.json"
    if [ "$rows" != contention ]; then
      bench "$bin" --benchmark_filter='^crowd/random/100000/wakeq/64/' --benchmark_out="$out/$v.crowd.$round.json"
      bench "$bin" --benchmark_filter='^set_delete/random/(100|1000000)/wakeq/' --benchmark_out="$out/$v.pair.$round.json"
      bench "$bin" --benchmark_filter='^dispatch/shared/1000000/wakeq/' --benchmark_out="$out/$v.dispatch.$round.json"
    fi
    echo "  $v"
  done
done
python3 bench/mechanisms.py "$out" "${variants[@]%%|*}"
