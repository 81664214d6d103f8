#!/bin/sh
# Builds and runs the benchmark, then prints its table: medians of five
# repetitions, bytes per second, TSC cycles per byte, and the ratio of the
# library's time to each peer's. usage: bench/run.sh [extra benchmark flags]
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target poly1305_bench >/dev/null
out=build/release/bench/results.json
build/release/bench/poly1305_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.1 --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null
python3 bench/report.py "$out"
