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
# Then the loader's choice among the builds: LEVELS names the builds the
# package installs in LIBDIR/glibc-hwcaps/ (x86-64-v3 x86-64-v4). The program
# reports which file it mapped, run as is and through the dynamic loader
# with --glibc-hwcaps-mask for each level: it must map the highest level
# that the loader lists as supported here (`ld.so --help`), that is
# installed and that the mask lets through, and the generic file in LIBDIR
# when none is.
# With --component NAME (avx512ifma), the program links that build instead,
# by its own name: find_package(poly1305 COMPONENTS NAME) and
# poly1305::NAME, or `pkg-config --cflags --libs poly1305-NAME`. It calls the
# build's start-up check first and exits 77 (skipped) where that says no;
# elsewhere it must map LIBDIR/libpoly1305-NAME.so.0.1.0, which no mask
# changes (the loader's levels are not looked at).
# usage: check-consumer.sh [--component NAME] find_package|pkg-config CMAKE BUILD_DIR WORK_DIR CC LIBDIR
#                          [LEVELS, lowest first]
set -u
component=
if [ "${1-}" = --component ]; then
    component=$2
    shift 2
fi
way=$1 cmake=$2 build=$3 work=$4 compiler=$5 libdir=$6 levels=${7-}
here=$(cd "$(dirname "$0")" && pwd)
tag=a8061dc1305136c6c22b8baf0c0127a9

fail() { echo "FAILED: $1"; [ -f "$work/log" ] && cat "$work/log"; exit 1; }

rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
prefix="$work/the prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || fail "cmake --install $build"

case $way in
find_package)
    "$cmake" -S "$here/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_COMPONENT="$component" \
        -DCMAKE_C_COMPILER="$compiler" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/log" 2>&1 \
        || fail "configuring the consumer with find_package(poly1305)"
    "$cmake" --build "$work/build" >"$work/log" 2>&1 || fail "building the consumer"
    program="$work/build/consumer"
    run=$("$program" 2>&1)
    code=$?
    [ $code -eq 77 ] && [ -n "$component" ] && { echo "$run"; exit 77; }
    [ $code -eq 0 ] || fail "the consumer: $run"
    ;;
pkg-config)
    if [ -n "$component" ]; then
        # The component's name in place of poly1305; the program built to
        # call the build's check.
        define=$(printf 'POLY1305_CONSUMER_%s' "$component" | tr '[:lower:]' '[:upper:]')
        lines="flags=\$(PKG_CONFIG_PATH=\"DIR/lib/pkgconfig\" pkg-config --cflags --libs poly1305-$component)
eval \"cc -D$define app.c \$flags -o app\""
    else
    # The sh block of the README's section "C and C++" that runs pkg-config.
    lines=$(awk '/^## / { section = $0; inside = 0; next }
        section == "## C and C++" && /^```sh$/ { block = ""; inside = 1; next }
        inside && /^```$/ { if (block ~ /pkg-config/) printf "%s", block; inside = 0; next }
        inside { block = block $0 "\n" }' "$here/../../README.md")
    [ -n "$lines" ] || fail "no sh block with pkg-config in the README's section \"C and C++\""
    fi
    # DIR becomes the prefix's path as text, as a reader would paste it.
    dir_text=$(printf '%s\n' "$prefix" | sed 's/[\\|&]/\\&/g')
    lines=$(printf '%s\n' "$lines" | sed "s|DIR/lib/|$dir_text/$libdir/|g")
    echo "the README's lines, as run:"
    printf '%s\n' "$lines"
    cp "$here/consumer/consumer.c" "$work/app.c" || fail "cannot copy consumer.c"
    # shellcheck disable=SC2317 # called from the README's lines
    cc() { "$compiler" -Wall -Wextra -Werror "$@"; }
    (cd "$work" && PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" && export PKG_CONFIG_LIBDIR && eval "$lines") \
        >"$work/log" 2>&1 || fail "the pkg-config lines (${component:-the README's})"
    program="$work/app"
    LD_LIBRARY_PATH="$prefix/$libdir" && export LD_LIBRARY_PATH
    run=$("$program" 2>&1)
    code=$?
    [ $code -eq 77 ] && [ -n "$component" ] && { echo "$run"; exit 77; }
    [ $code -eq 0 ] || fail "the consumer: $run"
    ;;
*)
    fail "unknown way $way"
    ;;
esac
[ "$run" = "$tag" ] || fail "the consumer printed [$run], expected [$tag]"
echo "ok: built with $way against $prefix, printed $run"

# The file the loader maps, with the loader's glibc-hwcaps mask MASK (all:
# none given).
mapped() {
    if [ "$1" = all ]; then
        out=$("$program" --library-file 2>&1)
    else
        out=$("$loader" --glibc-hwcaps-mask "$1" "$program" --library-file 2>&1)
    fi || fail "the consumer with the mask $1: $out"
    printf '%s\n' "$out" | sed -n 2p
}
real_libdir=$(cd "$prefix/$libdir" && pwd -P)
if [ -n "$component" ]; then
    want="$real_libdir/libpoly1305-$component.so.0.1.0"
    got=$(mapped all)
    [ "$got" = "$want" ] || fail "the consumer maps [$got], expected [$want]"
    echo "ok: the consumer maps $got"
    exit 0
fi
[ -n "$levels" ] || exit 0
# Each level's files are that build's (src/glibc-hwcaps/ in the build tree).
for level in $levels; do
    [ -f "$prefix/$libdir/glibc-hwcaps/$level/libpoly1305.so.0" ] || fail "no $libdir/glibc-hwcaps/$level/libpoly1305.so.0 installed"
    cmp "$prefix/$libdir/glibc-hwcaps/$level/libpoly1305.so.0" "$build/src/glibc-hwcaps/$level/libpoly1305.so.0" \
        || fail "$libdir/glibc-hwcaps/$level/libpoly1305.so.0 is not the $level build"
done
loader=$(readelf -l "$program" 2>/dev/null | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')
[ -n "$loader" ] || loader=/lib64/ld-linux-x86-64.so.2
supported=$("$loader" --help 2>/dev/null | awk '/^Subdirectories of glibc-hwcaps/ { inside = 1; next }
    inside && /^$/ { inside = 0 } inside && /\(supported, searched\)$/ { printf "%s ", $1 }')
if ! "$loader" --help 2>/dev/null | grep -q '^Subdirectories of glibc-hwcaps'; then
    echo "SKIPPED: the loader's choice: $loader has no glibc-hwcaps subdirectories (glibc before 2.33)"
    exit 77
fi
echo "the loader $loader supports: $supported"
status=0
for mask in all $levels x86-64-v2 none; do
    # LEVELS runs from the lowest level up: the last that qualifies wins.
    want="$real_libdir/libpoly1305.so.0.1.0"
    for level in $levels; do
        case " $supported" in *" $level "*) ;; *) continue ;; esac
        [ "$mask" = all ] || [ "$mask" = "$level" ] || continue
        want="$real_libdir/glibc-hwcaps/$level/libpoly1305.so.0.1.0"
    done
    got=$(mapped "$mask")
    if [ "$got" = "$want" ]; then
        echo "ok: with the mask $mask the loader maps $got"
    else
        echo "FAILED: with the mask $mask the loader maps [$got], expected [$want]"
        status=1
    fi
done
exit $status
