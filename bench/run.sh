#!/bin/sh
# Builds and runs the benchmark, then prints its table: medians of nine
# repetitions, TSC cycles per byte, and the ratio of the library's time to
# each peer's. The repetitions of all cases run in random order, so that a
# burst of load on a shared machine spreads over every case instead of
# landing on a few. usage: bench/run.sh [extra benchmark flags]
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target poly1305_bench >/dev/null
out=build/release/bench/results.json
build/release/bench/poly1305_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.05 --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null
python3 bench/report.py "$out"
