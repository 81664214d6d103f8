#!/bin/sh
# The shared library's surface as the loader sees it: exactly the five
# functions exported, only the C library needed, and from it only the
# allocator, memcpy and the assertion report (plus the weak hooks that the
# toolchain's start-up files reference).
# usage: check-elf-surface.sh LIBRARY [NM] [READELF]
lib=$1
nm=${2:-nm}
readelf=${3:-readelf}
status=0

exports=$($nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
want_exports="PyInit__poly1305 poly1305_destroy poly1305_digest poly1305_init poly1305_update "
if [ "$exports" != "$want_exports" ]; then
    echo "exports: [$exports], expected [$want_exports]"
    status=1
fi

needed=$($readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in
    "libc.so.6 ") ;;
    *) echo "needed libraries: [$needed], expected only the C library"; status=1 ;;
esac

imports=$($nm -D --undefined-only "$lib" | awk '$1 == "U" {sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
want_imports="__assert_fail calloc free memcpy "
if [ "$imports" != "$want_imports" ]; then
    echo "imports: [$imports], expected [$want_imports]"
    status=1
fi

[ $status -eq 0 ] && echo "surface ok: exports [$exports] needs [$needed] imports [$imports]"
exit $status
