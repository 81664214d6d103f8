#!/usr/bin/env bash
# The constant-time check under MemorySanitizer (ct_msan.cpp), run under Bochs.
# usage: run-ct-msan.sh [--simde] CMAKE GENERATOR SOURCE_DIR BUILD_DIR CLANG CLANG++ [LLVM_SYMBOLIZER]
#
# With --simde it builds ct_msan_simde instead, the driver on the rows of
# other processors that the tests build through SIMDe, and runs it here,
# natively (no Bochs).
#
# Configures SOURCE_DIR in BUILD_DIR with clang, the release flags and
# -fsanitize=memory on every file (POLY1305_CT_MSAN_BUILD: only the driver
# and the library's objects are built), runs the driver under Bochs
# (run-in-bochs.sh, with the shared libraries ldd lists) and exits with its
# status: 0 when no branch, address or call argument depended on a secret,
# 99 with MemorySanitizer's report (its frames symbolized here with
# llvm-symbolizer), 1 for a wrong or unmarked tag, 77 with one line where
# clang, its MemorySanitizer runtime or what Bochs needs is missing.
#
# The build differs from the release in two ways (ct_msan.cpp says why):
# msan_whole_words.cpp, built here as a clang plugin, makes sums, products
# and carries of secrets secret in every bit (and models _addcarry_u64);
# msan-include/assert.h neutralises the assertions.
set -euo pipefail
mode=bochs
if [ "${1:-}" = --simde ]; then
    mode=simde
    shift
fi
cmake=$1 generator=$2 source=$3 build=$4 clang=$5 clangxx=$6 symbolizer=${7:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() {
    echo "SKIPPED: the constant-time check under MemorySanitizer needs $1 (.ci/install-deps installs it)"
    exit 77
}
[ -x "$clang" ] && [ -x "$clangxx" ] || skip "clang (Debian package clang)"
resources=$("$clangxx" -print-resource-dir 2>/dev/null || true)
ls "$resources"/lib/*/libclang_rt.msan*.a >/dev/null 2>&1 ||
    skip "clang's MemorySanitizer runtime (Debian package libclang-rt-14-dev)"
# The plugin needs the headers of clang's own LLVM.
major=$("$clangxx" -dumpversion 2>/dev/null | cut -d. -f1)
llvm_config=
for c in "llvm-config-$major" llvm-config; do
    if command -v "$c" >/dev/null && [ "$("$c" --version 2>/dev/null | cut -d. -f1)" = "$major" ]; then
        llvm_config=$c
        break
    fi
done
[ -n "$llvm_config" ] && [ -f "$("$llvm_config" --includedir)/llvm/Passes/PassPlugin.h" ] ||
    skip "the headers of clang's LLVM for its pass (Debian package llvm-$major-dev)"
# Bochs, the CD tools and the kernel, before anything is built.
[ "$mode" = simde ] || bash "$here/run-in-bochs.sh" --check
target=ct_msan
[ "$mode" = simde ] && target=ct_msan_simde

mkdir -p "$build"
plugin="$build/msan_whole_words.so"
clean_first=
if [ ! -f "$plugin" ] || [ "$here/msan_whole_words.cpp" -nt "$plugin" ]; then
    # shellcheck disable=SC2046  # llvm-config's flags are words
    "$clangxx" $("$llvm_config" --cxxflags) -fno-rtti -fPIC -shared -O2 -o "$plugin" "$here/msan_whole_words.cpp" ||
        exit 1
    clean_first=--clean-first  # the build does not know that its objects depend on the plugin
fi
# The library's assertions compare secrets by design: msan-include/assert.h
# neutralises them in this build.
flags="-fsanitize=memory -fpass-plugin=$plugin -fno-omit-frame-pointer -g -I$here/msan-include"
logged() { # LOG COMMAND...: runs COMMAND into LOG, and shows LOG if it fails
    "${@:2}" >"$1" 2>&1 || { cat "$1"; exit 1; }
}
logged "$build/configure.log" "$cmake" -S "$source" -B "$build" -G "$generator" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_COMPILER=$clang" "-DCMAKE_CXX_COMPILER=$clangxx" \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=memory \
    -DPOLY1305_CT_MSAN_BUILD=ON -DPOLY1305_PRESET_TESTS=OFF -DPOLY1305_BUILD_BENCH=OFF
logged "$build/build.log" "$cmake" --build "$build" --target $target $clean_first
driver="$build/tests/bochs/$target"

status=0
if [ "$mode" = simde ]; then
    "$driver" 2>&1 | tee "$build/output.txt" || status=${PIPESTATUS[0]}
else
    bash "$here/run-in-bochs.sh" --timeout 540 "$build/bochs" "$driver" | tee "$build/output.txt" || status=${PIPESTATUS[0]}
fi

# A report's frames read "#N 0xADDRESS  (MODULE+0xOFFSET)"; the guest's
# /prog is the driver here, the libraries have the same paths.
if grep -q 'MemorySanitizer' "$build/output.txt"; then
    if [ -x "$symbolizer" ]; then
        echo "The report's frames, symbolized:"
        sed -n 's/^ *\(#[0-9][0-9]*\) 0x[0-9a-f]* *(\([^+)]*\)+\(0x[0-9a-f]*\)).*/\1 \2 \3/p' "$build/output.txt" |
            while read -r frame module offset; do
                [ "$module" = /prog ] && module=$driver
                where=$("$symbolizer" --obj="$module" --basenames "$offset" 2>/dev/null | sed "/^$/d" | paste -d" " - - | paste -sd";")
                echo "    $frame $where ($(basename "$module")+$offset)"
            done
    else
        echo "(llvm-symbolizer not found: the frames stay addresses in $driver)"
    fi
fi
exit "$status"
