#!/bin/sh
# Runs path_probe under callgrind and checks, phase by phase, which of the
# paths' functions ran: each phase names those it must run ("runs F") and
# those it must not ("not F"; see path_probe.cpp).
# usage: check-paths-run.sh VALGRIND CALLGRIND_ANNOTATE PROBE WORK_DIR
valgrind=$1 annotate=$2 probe=$3 dir=$4
rm -rf "$dir" && mkdir -p "$dir" || exit 1
"$valgrind" --tool=callgrind --callgrind-out-file="$dir/counts" "$probe" >"$dir/phases" 2>"$dir/valgrind.log" || {
    cat "$dir/valgrind.log"
    exit 1
}
cat "$dir/phases"
failures=0 phases=0
while read -r _ name rest; do
    phases=$((phases + 1))
    dump=$(grep -l -x "desc: Trigger: Client Request: $name" "$dir"/counts.* 2>/dev/null)
    if [ -z "$dump" ]; then
        echo "no callgrind dump for phase $name"
        failures=$((failures + 1))
        continue
    fi
    functions=$("$annotate" --auto=no --threshold=100 "$dump" 2>/dev/null)
    set -- $rest
    while [ $# -ge 2 ]; do
        if printf '%s\n' "$functions" | grep -q -F "$2"; then
            ran=yes
        else
            ran=no
        fi
        if [ "$1" = runs ] && [ $ran = no ]; then
            echo "phase $name: $2 did not run"
            failures=$((failures + 1))
        elif [ "$1" = not ] && [ $ran = yes ]; then
            echo "phase $name: $2 ran, though it must not"
            failures=$((failures + 1))
        fi
        shift 2
    done
done <"$dir/phases"
if [ "$phases" -eq 0 ]; then
    echo "path_probe printed no phase"
    exit 1
fi
echo "$phases phases, $failures failures"
[ "$failures" -eq 0 ]
