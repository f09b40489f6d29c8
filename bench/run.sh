#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs the peers, builds the benchmark optimised, runs it five times
# (WAKEQ_BENCH_ROUNDS), and writes docs/benchmark.md (tables) and
# docs/benchmark.png (the plot) from the rounds, keeping its "Other runs"
# as they are (docs/design.md says how
# it measures and how long it takes).  Extra arguments go to the
# benchmark, e.g. --benchmark_filter=set_delete.  With
# WAKEQ_BENCH_REPORT_ONLY=1 it runs nothing and writes both again from the
# last run's rounds, kept in build/bench with the commit they measured.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/bench
if [ "${WAKEQ_BENCH_REPORT_ONLY:-}" = 1 ]; then
  WAKEQ_BENCH_COMMIT=$(cat "$out/commit")
  export WAKEQ_BENCH_COMMIT
else
  .ci/install-missing cmake ninja-build g++ pkg-config libbenchmark-dev libevent-dev libuv1-dev gnuplot-nox python3

  # The commit measured, with a mark if the tree had changes beside it.
  WAKEQ_BENCH_COMMIT=$(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo "+changes")
  export WAKEQ_BENCH_COMMIT
  cmake --preset bench
  cmake --build --preset bench
  rounds=${WAKEQ_BENCH_ROUNDS:-5}
  rm -f "$out"/results.*.json "$out"/crowd-*.json
  # Rounds one after another, each running every system on each pattern in
  # turn: a slow spell of the machine then falls on one round of all of them,
  # not on all rounds of one.  Everything but the crowd, then the crowd on
  # all processors and held to two.
  for round in $(seq "$rounds"); do
    echo "==== round $round of $rounds"
    "$out/bin/wakeq_bench" --benchmark_filter=-crowd --benchmark_out="$out/results.$round.json" \
                           --benchmark_out_format=json "$@"
    "$out/bin/wakeq_bench" --benchmark_filter=crowd --benchmark_out="$out/crowd-all.$round.json" \
                           --benchmark_out_format=json
    taskset -c 0,1 "$out/bin/wakeq_bench" --benchmark_filter=crowd --benchmark_out="$out/crowd-two.$round.json" \
                           --benchmark_out_format=json
  done
  echo "$WAKEQ_BENCH_COMMIT" > "$out/commit"
  # Periodic runs: their own program, its rounds interleaved system by system.
  {
    echo
    echo "## Periodic runs"
    echo
    echo "bench/periodic.cpp; one process, the whole process's processor time, $rounds interleaved rounds."
    echo
    "$out/bin/periodic" "$rounds"
  } > "$out/periodic.md"
fi
# The runs of other commands, each under its own commit, stay as they are.
kept=$(sed -n '/^## Other runs$/,$p' docs/benchmark.md 2>/dev/null || true)
python3 bench/report.py "$out"/results.*.json "$out"/crowd-*.json docs/benchmark.md "$out/plot.dat"
cat "$out/periodic.md" >> docs/benchmark.md
[ -z "$kept" ] || printf '\n%s\n' "$kept" >> docs/benchmark.md
gnuplot -e "data='$out/plot.dat'; out='docs/benchmark.png'" bench/plot.gp
echo "wrote docs/benchmark.md and docs/benchmark.png"
