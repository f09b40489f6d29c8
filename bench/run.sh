#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs the peers, builds the benchmark optimised, runs it, and writes
# docs/benchmark.md (tables) and docs/benchmark.png (the plot) from the run.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=set_delete.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install-missing cmake ninja-build g++ pkg-config libbenchmark-dev libevent-dev libuv1-dev gnuplot-nox python3

# The commit measured, with a mark if the tree had changes beside it.
WAKEQ_BENCH_COMMIT=$(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo "+changes")
export WAKEQ_BENCH_COMMIT
cmake --preset bench
cmake --build --preset bench
out=build/bench
# Everything but the crowd, then the crowd held to two processors.
"$out/bin/wakeq_bench" --benchmark_filter=-crowd --benchmark_out="$out/results.json" --benchmark_out_format=json "$@"
taskset -c 0,1 "$out/bin/wakeq_bench" --benchmark_filter=crowd --benchmark_out="$out/crowd.json" --benchmark_out_format=json
python3 bench/report.py "$out/results.json" "$out/crowd.json" docs/benchmark.md "$out/plot.dat"
gnuplot -e "data='$out/plot.dat'; out='docs/benchmark.png'" bench/plot.gp
echo "wrote docs/benchmark.md and docs/benchmark.png"
