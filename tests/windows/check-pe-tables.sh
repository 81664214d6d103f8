#!/bin/sh
# Reads the PE tables of the Windows library and fails on any difference from
# what it may hold: exactly the five functions exported by name; one imported
# DLL, msvcrt.dll, and from it only calloc, free, memcpy and _assert; no entry
# point; no TLS directory; no section of start-up or constructor code. With
# IMPORT_LIBRARY, the import library that programs link must offer exactly
# the same five functions.
# usage: check-pe-tables.sh OBJDUMP LIBRARY [IMPORT_LIBRARY]
set -u
objdump=$1 library=$2 import_library=${3-}

headers=$("$objdump" -p "$library") || { echo "FAILED: $objdump -p $library"; exit 1; }
sections=$("$objdump" -h "$library") || { echo "FAILED: $objdump -h $library"; exit 1; }
status=0

# compare WHAT EXPECTED FOUND: one item per line, order ignored.
compare() {
    expected=$(printf '%s\n' "$2" | sort)
    found=$(printf '%s\n' "$3" | sort)
    if [ "$expected" = "$found" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1"
        echo "  expected:"; printf '%s\n' "$expected" | sed 's/^/    /'
        echo "  found:"; printf '%s\n' "$found" | sed 's/^/    /'
        status=1
    fi
}

# Names in the export name table, and the number of entries in the export
# address table (an export by ordinal alone has no name but is counted there).
exports=$(printf '%s\n' "$headers" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && /^[ \t]*$/ { names = 0 }
    names && /^[ \t]*\[ *[0-9]+\]/ { print $NF }')
export_slots=$(printf '%s\n' "$headers" | awk '/^Number in:/ { count = 1; next }
    count && /Export Address Table/ { print $NF; exit }')
five="PyInit__poly1305
poly1305_destroy
poly1305_digest
poly1305_init
poly1305_update"
compare "exported names" "$five" "$exports"
compare "export address table entries (hex)" "00000005" "$export_slots"

# The import library's symbols for the loader's address table (__imp_NAME):
# one per function a program can link.
if [ -n "$import_library" ]; then
    symbols=$("$objdump" -t "$import_library") || { echo "FAILED: $objdump -t $import_library"; exit 1; }
    linkable=$(printf '%s\n' "$symbols" | awk '$NF ~ /^__imp_/ { sub(/^__imp_/, "", $NF); print $NF }' | sort -u)
    compare "functions of the import library" "$five" "$linkable"
fi

# Imports as DLL!name, one line per imported function (by-ordinal imports
# show up with their ordinal in place of a name and so differ too).
imports=$(printf '%s\n' "$headers" | awk '
    /^[ \t]*DLL Name:/ { dll = $3; members = 0; print dll "!"; next }
    /^[ \t]*vma:[ \t]+Hint\/Ord/ { members = 1; next }
    members && /^[ \t]*$/ { members = 0 }
    members && NF >= 3 { print dll "!" $3 }')
compare "imports (DLL!function)" "msvcrt.dll!
msvcrt.dll!_assert
msvcrt.dll!calloc
msvcrt.dll!free
msvcrt.dll!memcpy" "$imports"

entry=$(printf '%s\n' "$headers" | awk '/^AddressOfEntryPoint/ { print $2 }')
compare "entry point (none)" "0000000000000000" "$entry"

tls=$(printf '%s\n' "$headers" | awk '/Thread Storage Directory/ { print $3, $4 }')
compare "TLS directory (none)" "0000000000000000 00000000" "$tls"

# Start-up code, constructors, destructors and TLS live in sections of their
# own, and so does mutable global data (.data, .bss), which the library has
# none of. What may be there: code, constants, unwind tables, the export and
# import tables, base relocations, and debugging information in builds that
# ask for it.
section_names=$(printf '%s\n' "$sections" | awk '$1 ~ /^[0-9]+$/ && NF >= 7 { print $2 }')
unexpected=$(printf '%s\n' "$section_names" | grep -Ev '^\.(text|rdata|pdata|xdata|edata|idata|reloc|debug_[a-z_]+)$')
compare "sections other than .text .rdata .pdata .xdata .edata .idata .reloc .debug_*" "" "$unexpected"

exit $status
