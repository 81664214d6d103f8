#!/bin/sh
# Installs the build into a fresh prefix and builds the C program of
# consumer/ against it one way, then runs it: it must print the tag of the
# RFC 8439 section 2.5.2 sample and exit 0.
#   find_package: a CMake project, find_package(poly1305 0.1 CONFIG) with the
#                 prefix in CMAKE_PREFIX_PATH; it runs through the RPATH CMake sets
#   pkg-config:   the README's lines (`pkg-config --cflags --libs poly1305`),
#                 run as written there with DIR replaced by the prefix's path and
#                 cc the compiler,
#                 only the prefix's poly1305.pc visible; it runs with LD_LIBRARY_PATH
# The prefix's path holds a space, which the flags must keep inside one word.
# usage: check-consumer.sh find_package|pkg-config CMAKE BUILD_DIR WORK_DIR CC LIBDIR
set -u
way=$1 cmake=$2 build=$3 work=$4 compiler=$5 libdir=$6
here=$(cd "$(dirname "$0")" && pwd)
tag=a8061dc1305136c6c22b8baf0c0127a9

fail() { echo "FAILED: $1"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }

rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
prefix="$work/the prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || fail "cmake --install $build"

case $way in
find_package)
    "$cmake" -S "$here/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$compiler" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/log" 2>&1 \
        || fail "configuring the consumer with find_package(poly1305)"
    "$cmake" --build "$work/build" >"$work/log" 2>&1 || fail "building the consumer"
    run=$("$work/build/consumer" 2>&1) || fail "the consumer: $run"
    ;;
pkg-config)
    # The sh block of the README's section "C and C++" that runs pkg-config.
    lines=$(awk '/^## / { section = $0; inside = 0; next }
        section == "## C and C++" && /^```sh$/ { block = ""; inside = 1; next }
        inside && /^```$/ { if (block ~ /pkg-config/) printf "%s", block; inside = 0; next }
        inside { block = block $0 "\n" }' "$here/../../README.md")
    [ -n "$lines" ] || fail "no sh block with pkg-config in the README's section \"C and C++\""
    # DIR becomes the prefix's path as text, as a reader would paste it.
    dir_text=$(printf '%s\n' "$prefix" | sed 's/[\\|&]/\\&/g')
    lines=$(printf '%s\n' "$lines" | sed "s|DIR/lib/|$dir_text/$libdir/|g")
    echo "the README's lines, as run:"
    printf '%s\n' "$lines"
    cp "$here/consumer/consumer.c" "$work/app.c" || fail "cannot copy consumer.c"
    # shellcheck disable=SC2317 # called from the README's lines
    cc() { "$compiler" -Wall -Wextra -Werror "$@"; }
    (cd "$work" && PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" && export PKG_CONFIG_LIBDIR && eval "$lines") \
        >"$work/log" 2>&1 || fail "the README's lines"
    run=$(LD_LIBRARY_PATH="$prefix/$libdir" "$work/app" 2>&1) || fail "the consumer: $run"
    ;;
*)
    fail "unknown way $way"
    ;;
esac
[ "$run" = "$tag" ] || fail "the consumer printed [$run], expected [$tag]"
echo "ok: built with $way against $prefix, printed $run"
