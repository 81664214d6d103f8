#!/bin/sh
# Runs the constant-time check under memcheck, allowing exactly the lines of
# the library's four assertions (a text may stand on more than one line) to
# branch on secret-derived values.
# usage: run-memcheck.sh VALGRIND SUPPRESSION-FILE PROGRAM ARGUMENT SOURCE...
#
# The suppressions are written from the sources at each run, so they follow
# the assertions when lines move. Each names one source line and the kind of
# report (a conditional jump), nothing broader: a branch or a memory index on
# a secret anywhere else, even in the same function, is still reported.
valgrind=$1 supp=$2 program=$3 argument=$4
shift 4
: >"$supp"
for text in 'len<=16' '(tmp >> 32) == 0' 'x4 < 8' 'h[4]<8'; do
    found=0
    for source in "$@"; do
        for line in $(grep -n -F "assert($text);" "$source" | cut -d: -f1); do
            printf '{\n   assertion "%s", %s:%s\n   Memcheck:Cond\n   src:%s:%s\n}\n' \
                "$text" "${source##*/}" "$line" "${source##*/}" "$line" >>"$supp"
            found=$((found + 1))
        done
    done
    if [ "$found" -eq 0 ]; then
        echo "run-memcheck.sh: no assertion \"$text\" in $*" >&2
        exit 1
    fi
done
echo "Suppressions ($supp):"
cat "$supp"
# Memcheck's report goes to standard error, and to a file that tells whether
# Valgrind could read the program's debug information at all (a Valgrind
# older than the compiler's DWARF gives up before running it).
log=$supp.log
"$valgrind" --tool=memcheck --error-exitcode=99 --num-callers=30 -s \
    --suppressions="$supp" --gen-suppressions=all "$program" "$argument" 2>"$log"
status=$?
cat "$log" >&2
if grep -q 'Possibly corrupted debuginfo file' "$log"; then
    echo "SKIPPED: this Valgrind ($("$valgrind" --version)) cannot read the debug information of $program"
    exit 77
fi
exit $status
