#!/bin/sh
# The shared library's surface as the loader sees it: exactly the five
# functions exported, only the C library needed, and from it only the
# allocator, memcpy and the assertion report; nothing that runs at load or
# unload time, no thread-local storage and no writable data; the assertion
# texts present. With SONAME,
# the file's SONAME must be exactly that. With --asks, what the build may
# ask the processor, read from its code (OBJDUMP's disassembly): none, no
# cpuid and no XGETBV at all (a build that assumes every feature its rows
# need); no-xgetbv, no XGETBV (one that assumes the saved state).
# usage: check-elf-surface.sh [--asks none|no-xgetbv] LIBRARY [NM] [READELF] [SONAME] [OBJDUMP]
asks=
if [ "${1-}" = --asks ]; then
    asks=$2
    shift 2
fi
lib=$1
nm=${2:-nm}
readelf=${3:-readelf}
want_soname=${4-}
objdump=${5:-objdump}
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

imports=$($nm -D --undefined-only "$lib" | awk '{sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
want_imports="__assert_fail calloc free memcpy "
if [ "$imports" != "$want_imports" ]; then
    echo "imports: [$imports], expected [$want_imports]"
    status=1
fi

if [ -n "$want_soname" ]; then
    soname=$($readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ "$soname" != "$want_soname" ]; then
        echo "SONAME: [$soname], expected [$want_soname]"
        status=1
    fi
fi

load_time=$($readelf -d "$lib" | grep -o -E '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY)\)' | tr '\n' ' ')
if [ -n "$load_time" ]; then
    echo "code run at load or unload time: $load_time"
    status=1
fi
if $readelf -l -W "$lib" | grep -q -E '^ *TLS '; then
    echo "thread-local storage present"
    status=1
fi
data=$($readelf -S -W "$lib" | grep -o -E '\.(data|bss|tdata|tbss)[.a-zA-Z0-9_]*' | sort -u | tr '\n' ' ')
if [ -n "$data" ]; then
    echo "writable data sections: $data"
    status=1
fi

# The library's assertions report their expressions as written, and the
# source file by its path in the repository. ("x4 < 8" is not looked for:
# the compiler sees x4 <= 4 there and drops that check, text and all.)
for text in "len<=16" "h[4]<8" "(tmp >> 32) == 0" "src/poly1305.cpp"; do
    if ! grep -q -a -F -e "$text" "$lib"; then
        echo "assertion text missing: [$text]"
        status=1
    fi
done

if [ -n "$asks" ]; then
    code=$($objdump -d --no-show-raw-insn "$lib") || { echo "cannot disassemble $lib"; exit 1; }
    cpuid=$(printf '%s\n' "$code" | grep -c -w cpuid)
    xgetbv=$(printf '%s\n' "$code" | grep -c -w xgetbv)
    case $asks in
        none) if [ "$cpuid" -ne 0 ] || [ "$xgetbv" -ne 0 ]; then
            echo "the code asks the processor: $cpuid cpuid, $xgetbv xgetbv, expected none"; status=1; fi ;;
        no-xgetbv) [ "$xgetbv" -eq 0 ] || { echo "the code reads XCR0: $xgetbv xgetbv, expected none"; status=1; } ;;
        *) echo "unknown --asks $asks"; exit 2 ;;
    esac
    asked=" asks [$cpuid cpuid, $xgetbv xgetbv]"
fi

[ $status -eq 0 ] && echo "surface ok: exports [$exports] needs [$needed] imports [$imports]${asked-}"
exit $status
