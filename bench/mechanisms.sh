#!/bin/bash
# SPDX-License-Identifier: MIT
# What each of the lock's mechanisms is worth: the library is built once
# as it stands and once without each (a one-line change to
# wakeq/queue_lock.h, listed in bench/mechanisms.txt), and every build runs
# the same rows in interleaved rounds (WAKEQ_BENCH_ROUNDS, default 5),
# libevent's locked base and the plain mutex's floor once a round beside
# them; each COMMIT named runs beside them too, its library loaded in
# turn under this tree's benchmark.  Rows: set+delete contention at 1-16
# threads, on all processors and pinned to eight (taskset -c 0-7); the
# open loop, threads starting a pair at planned instants below saturation;
# 64 setters while timers and sleeps fall due; the one-thread pair at 100
# and 1,000,000 pending; the dispatch of 1,000,000 timers due together.
# Prints the table of docs/benchmark.md's "What each of the lock's
# mechanisms is worth"; takes about 20 minutes.
#
#   [WAKEQ_MECHANISMS_VARIANTS=...] [WAKEQ_MECHANISMS_ROWS=contention] \
#   bench/mechanisms.sh [ROUNDS [COMMIT...]]
set -euo pipefail
cd "$(dirname "$0")/.."
.ci/install-missing cmake ninja-build g++ pkg-config libbenchmark-dev libevent-dev libuv1-dev python3 rsync

rounds=${1:-${WAKEQ_BENCH_ROUNDS:-5}}
shift || true
commits=("$@")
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
# A commit's library alone, built as it was there; this tree's benchmark
# loads it in place of its own (the rows use what every version exports).
for commit in "${commits[@]}"; do
  name=$(git rev-parse --short "$commit")
  mkdir -p "$out/$name/src"
  git archive "$commit" | tar -x -C "$out/$name/src"
  cmake -S "$out/$name/src" -B "$out/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$out/$name/build" --target wakeq >/dev/null
  echo "built $name: the library at $name"
  variants+=("$name|the library at $name|")
done
for v in "${variants[@]}"; do
  IFS='|' read -r name what expr <<<"$v"
  [ -d "$out/$name/src" ] && continue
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
as_is="$out/as-is/build/bench/bin/wakeq_bench"
# run VARIANT ARGS...: this tree's benchmark, with VARIANT's library.
run() {
  local v=$1; shift
  if [ -d "$out/$v/src" ]; then
    LD_LIBRARY_PATH="$out/$v/build/lib" bench "$@"
  else
    bench "${@/$as_is/$out/$v/build/bench/bin/wakeq_bench}"
  fi
}
contention='^contention/random/100000/wakeq/'
open_loop='^open_loop/random/100000/wakeq/'
peers='^(contention|open_loop)/random/100000/(libevent_heap|floor)/'
for round in $(seq "$rounds"); do
  echo "==== round $round of $rounds"
  bench "$as_is" --benchmark_filter="$peers" --benchmark_out="$out/peers.all.$round.json"
  bench taskset -c 0-7 "$as_is" --benchmark_filter='^contention/random/100000/(libevent_heap|floor)/' \
        --benchmark_out="$out/peers.pinned.$round.json"
  # A new order each round, so that no build always runs first or last.
  for v in $(printf '%s\n' "${variants[@]}" | cut -d'|' -f1 | shuf); do
    run "$v" "$as_is" --benchmark_filter="$contention|$open_loop" --benchmark_out="$out/$v.all.$round.json"
    run "$v" taskset -c 0-7 "$as_is" --benchmark_filter="$contention" --benchmark_out="$out/$v.pinned.$round.json"
    if [ "$rows" != contention ]; then
      run "$v" "$as_is" --benchmark_filter='^crowd/random/100000/wakeq/64/' --benchmark_out="$out/$v.crowd.$round.json"
      run "$v" "$as_is" --benchmark_filter='^set_delete/random/(100|1000000)/wakeq/' --benchmark_out="$out/$v.pair.$round.json"
      run "$v" "$as_is" --benchmark_filter='^dispatch/shared/1000000/wakeq/' --benchmark_out="$out/$v.dispatch.$round.json"
    fi
    echo "  $v"
  done
done
python3 bench/mechanisms.py "$out" "${variants[@]%%|*}"
