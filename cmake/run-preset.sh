#!/bin/sh
# Runs another preset's whole workflow (configure, build, test) as one test of
# the main build, so that one ctest run covers every kind of build.
# usage: run-preset.sh PRESET [TOOL...]
# Exits 77 (reported by ctest as skipped) when a tool the preset needs is missing.
preset=$1
shift
for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: the '$preset' tests need $tool, which is not installed here (.ci/install-deps installs it)"
        exit 77
    fi
done
cd "$(dirname "$0")/.." || exit 1
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL
exec "${CMAKE_COMMAND:-cmake}" --workflow --preset "$preset"
