#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the fuzzer of call sequences (the fuzz preset: clang, libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer), runs every input of the
# committed corpus once, then fuzzes for SECONDS (60 by default) from it in
# a scratch copy, so the tree stays as it was.  A crash, a sanitizer's
# report or a difference from the model fails it, and leaves the input
# that made it in build/fuzz/crashes/.
# usage: tests/fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzzer=build/fuzz/bin/call_sequence_fuzzer
work=build/fuzz/corpus
crashes=build/fuzz/crashes
rm -rf "$work"
mkdir -p "$work" "$crashes"
cp tests/fuzz/corpus/* "$work/"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "==== fuzz: the committed corpus, $(ls tests/fuzz/corpus | wc -l) inputs"
timeout 300 "$fuzzer" -runs=0 -timeout=0 tests/fuzz/corpus/ 2>&1 | tail -n 3
echo "==== fuzz: $seconds s"
# No -timeout: libFuzzer's comes by SIGALRM, which the library's alarm
# thread would take; `timeout` bounds the whole run instead.
timeout $((seconds + 120)) "$fuzzer" -max_total_time="$seconds" -timeout=0 -print_final_stats=1 \
          -artifact_prefix="$crashes/" "$work" 2>&1 | grep -v -e '^#[0-9]*.*\(NEW\|REDUCE\|pulse\)' | tail -n 25
echo "fuzz: no crash in $seconds s, the corpus grown to $(ls "$work" | wc -l) inputs"
