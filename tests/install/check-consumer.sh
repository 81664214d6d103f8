#!/bin/sh
# Installs the build into a fresh prefix and builds the C program of
# consumer/ against it one way, then runs it: it must print the tag of the
# RFC 8439 section 2.5.2 sample and exit 0.
#   find_package: a CMake project, find_package(poly1305 0.1 CONFIG) with the
#                 prefix in CMAKE_PREFIX_PATH; it runs through the RPATH CMake sets
#   pkg-config:   the compiler with `pkg-config --cflags --libs poly1305`, only
#                 the prefix's poly1305.pc visible; it runs with LD_LIBRARY_PATH
# Exits 77 (skipped) when the way needs pkg-config and it is not installed.
# usage: check-consumer.sh find_package|pkg-config CMAKE BUILD_DIR WORK_DIR CC LIBDIR
set -u
way=$1 cmake=$2 build=$3 work=$4 cc=$5 libdir=$6
here=$(cd "$(dirname "$0")" && pwd)
tag=a8061dc1305136c6c22b8baf0c0127a9

if [ "$way" = pkg-config ] && ! command -v pkg-config >/dev/null 2>&1; then
    echo "SKIPPED: building against poly1305.pc needs pkg-config, which is not installed here (.ci/install-deps installs it)"
    exit 77
fi
fail() { echo "FAILED: $1"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }

rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || fail "cmake --install $build"

case $way in
find_package)
    "$cmake" -S "$here/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/log" 2>&1 \
        || fail "configuring the consumer with find_package(poly1305)"
    "$cmake" --build "$work/build" >"$work/log" 2>&1 || fail "building the consumer"
    run=$("$work/build/consumer" 2>&1) || fail "the consumer: $run"
    ;;
pkg-config)
    flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs poly1305 2>&1) \
        || fail "pkg-config --cflags --libs poly1305: $flags"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -Wall -Wextra -Werror -o "$work/consumer" "$here/consumer/consumer.c" $flags >"$work/log" 2>&1 \
        || fail "$cc consumer.c $flags"
    run=$(LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer" 2>&1) || fail "the consumer: $run"
    ;;
*)
    fail "unknown way $way"
    ;;
esac
[ "$run" = "$tag" ] || fail "the consumer printed [$run], expected [$tag]"
echo "ok: built with $way against $prefix, printed $run"
