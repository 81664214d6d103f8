#!/usr/bin/env bash
# usage: run-in-bochs.sh [--file FILE]... [--timeout SECONDS] WORK_DIR PROGRAM [ARGS...]
#        run-in-bochs.sh --check
#
# Runs PROGRAM with ARGS on an emulated processor with AVX-512 (F, VL, IFMA):
# Debian's cloud kernel boots under Bochs (CPU model tigerlake) from an
# ISOLINUX CD whose initramfs holds PROGRAM as /prog, the shared libraries
# ldd lists for it, each --file FILE at its own absolute path, and a static
# /init (init.c beside this script) that runs it and powers the machine off.
# The program's output appears here once the run has ended; the script exits
# with its exit status. The guest's environment is PATH, HOME and TMPDIR, and
# its clock counts instructions: measure nothing there. Arguments cannot hold
# newlines.
#
# WORK_DIR holds the run's files. The kernel is fetched once with apt-get
# download and kept in $POLY1305_BOCHS_CACHE (default ~/.cache/poly1305-bochs);
# a .deb of it already there is unpacked without asking apt. Exit status 77
# with one line "SKIPPED: ..." where something a run needs is missing; 124
# where it took longer than --timeout (default 600 s), 125 where it ended
# without a status line (both with the serial output's tail). --check only
# looks for what a run needs, fetching the kernel if need be: exit 0 or 77.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
files=()
timeout_s=600
check_only=0
while [ $# -gt 0 ]; do
    case $1 in
    --file) files+=("$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --check) check_only=1; shift ;;
    -*) echo "run-in-bochs.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $check_only -eq 0 ]; then
    [ $# -ge 2 ] || { sed -n '2p' "$0" | sed 's/^# //' >&2; exit 2; }
    [ -f "$2" ] || { echo "run-in-bochs.sh: no program $2" >&2; exit 2; }
    work=$1 program=$2
    shift 2
fi

skip() {
    echo "SKIPPED: running programs under Bochs needs $1 (${2:-.ci/install-deps installs it})"
    exit 77
}
bochs=$(command -v bochs) || skip "bochs (Debian packages bochs, bochs-sdl)"
plugins=/usr/lib/x86_64-linux-gnu/bochs/plugins
bios=/usr/share/bochs/BIOS-bochs-latest
vgabios=/usr/share/vgabios/vgabios.bin
isolinux_bin=/usr/lib/ISOLINUX/isolinux.bin
ldlinux=/usr/lib/syslinux/modules/bios/ldlinux.c32
for need in "$plugins/libbx_sdl2_gui.so|Bochs's SDL2 display (Debian package bochs-sdl)" \
        "$bios|the Bochs BIOS (Debian package bochsbios)" "$vgabios|a VGA BIOS (Debian package vgabios)" \
        "$isolinux_bin|ISOLINUX (Debian package isolinux)" "$ldlinux|ldlinux.c32 (Debian package syslinux-common)"; do
    [ -f "${need%%|*}" ] || skip "${need#*|}"
done
for tool in xorriso cpio "${CC:-cc}"; do
    command -v "$tool" >/dev/null || skip "$tool"
done

# The kernel: unpacked once into the cache, under a lock so that parallel
# runs fetch it once. The meta-package depends on the current kernel's
# package; where the package lists are missing or out of date, root updates
# them once and asks again.
cache=${POLY1305_BOCHS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/poly1305-bochs}
mkdir -p "$cache"
kernel="$cache/vmlinuz"
fetch_kernel() {
    [ -s "$kernel" ] && return 0
    local deb name try
    deb=$(ls "$cache"/linux-image-*-cloud-amd64_*.deb 2>/dev/null | sort -V | tail -n 1 || true)
    for try in 1 2; do
        [ -z "$deb" ] || break
        if [ "$try" -eq 2 ]; then
            [ "$(id -u)" -eq 0 ] || return 1
            apt-get update -q >"$cache/update.log" 2>&1 || { cat "$cache/update.log" >&2; return 1; }
        fi
        name=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
               sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1)
        [ -n "$name" ] || continue
        echo "run-in-bochs.sh: fetching $name into $cache" >&2
        (cd "$cache" && apt-get download -q "$name" >"$cache/fetch.log" 2>&1) || cat "$cache/fetch.log" >&2
        deb=$(ls "$cache"/"$name"_*.deb 2>/dev/null | head -n 1 || true)
    done
    [ -n "$deb" ] || return 1
    local unpacked="$cache/unpacked.$$"
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked" && cp "$unpacked"/boot/vmlinuz-* "$kernel.tmp" || { rm -rf "$unpacked"; return 1; }
    mv "$kernel.tmp" "$kernel"
    basename "$unpacked"/boot/vmlinuz-* >"$cache/vmlinuz.version"
    rm -rf "$unpacked"
}
exec 9>"$cache/lock"
flock 9
fetch_kernel || skip "Debian's cloud kernel, linux-image-cloud-amd64's package" \
    "this script fetches it once with apt-get download, which needs apt-get update on a fresh machine"
exec 9>&-
[ $check_only -eq 0 ] || exit 0

# The initramfs: /init (built once per work directory), /prog, /args (one
# argument a line), the shared libraries and the files.
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ ! -x "$work/init" ] || [ "$here/init.c" -nt "$work/init" ]; then
    "${CC:-cc}" -static -O2 -o "$work/init.tmp" "$here/init.c" 2>"$work/init.log" ||
        { cat "$work/init.log"; skip "a static C library for the guest's /init (Debian package libc6-dev)"; }
    mv "$work/init.tmp" "$work/init"
fi
root="$work/root"
rm -rf "$root" "$work/iso"
mkdir -p "$root"
install -m 755 "$work/init" "$root/init"
install -m 755 "$program" "$root/prog"
for arg in "$@"; do
    case $arg in *$'\n'*) echo "run-in-bochs.sh: an argument holds a newline" >&2; exit 2 ;; esac
    printf '%s\n' "$arg"
done >"$root/args"
# ldd prints "name => /path (addr)" and "/path/ld-linux (addr)"; a static
# program prints neither.
copies=("${files[@]}")
while read -r line; do
    case $line in
    *"=> /"*) line=${line#*=> }; copies+=("${line%% (*}") ;;
    /*) copies+=("${line%% (*}") ;;
    esac
done < <(ldd "$program" 2>/dev/null || true)
for file in "${copies[@]}"; do
    [ -f "$file" ] || { echo "run-in-bochs.sh: no file $file" >&2; exit 2; }
    file=$(cd "$(dirname "$file")" && pwd)/$(basename "$file")
    mkdir -p "$root$(dirname "$file")"
    cp -L "$file" "$root$file"
done
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd.img"

# The CD: ISOLINUX loading the kernel and the initramfs. The kernel's
# arguments: the serial console; no XSAVEC/XSAVES, PKU or FSRM (Bochs reports
# XSAVE sizes the kernel rejects, which would turn off XSAVE and every AVX
# instruction with it, and the kernel's FSRM copy routine hangs Bochs); no
# self-tests of the crypto code (20 s); on a panic, no wait.
iso="$work/iso"
mkdir -p "$iso/isolinux"
cp "$isolinux_bin" "$ldlinux" "$iso/isolinux/"
cp "$kernel" "$iso/vmlinuz"
cp "$work/initrd.img" "$iso/initrd.img"
cat >"$iso/isolinux/isolinux.cfg" <<'CFG'
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL /vmlinuz
  APPEND initrd=/initrd.img console=ttyS0,115200 quiet clearcpuid=xsavec,xsaves,pku,ospke,fsrm cryptomgr.notests panic=-1 mitigations=off
CFG
xorriso -as mkisofs -quiet -o "$work/boot.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
    -no-emul-boot -boot-load-size 4 -boot-info-table "$iso" >"$work/xorriso.log" 2>&1 ||
    { cat "$work/xorriso.log"; echo "run-in-bochs.sh: xorriso failed" >&2; exit 2; }

# Bochs's configuration. CPU model tigerlake: AVX-512 F, DQ, CD, BW, VL and
# IFMA (leaf 7), XCR0 e7. ips, the instructions of an emulated second (the
# guest's clock), is near Bochs's real speed, so the kernel's timer ticks
# cost little. No display is needed (SDL2's dummy driver), sound is off (it
# aborts otherwise), and the built-in debugger is told to continue.
serial="$work/serial.txt"
rm -f "$serial" "$work/bochs.log"
cat >"$work/bochsrc" <<RC
cpu: model=tigerlake, count=1, ips=50000000, reset_on_triple_fault=0
megs: 512
romimage: file=$bios
vgaromimage: file=$vgabios
ata0-master: type=cdrom, path=$work/boot.iso, status=inserted
boot: cdrom
clock: sync=none, time0=local
com1: enabled=1, mode=file, dev=$serial
display_library: sdl2
speaker: enabled=0
sound: driver=dummy
log: $work/bochs.log
panic: action=fatal
error: action=report
info: action=ignore
debug: action=ignore
RC
echo c >"$work/debugger.rc"

start=$(date +%s)
rc=0
SDL_VIDEODRIVER=dummy LTDL_LIBRARY_PATH=$plugins timeout -k 10 "$timeout_s" \
    "$bochs" -q -f "$work/bochsrc" -rc "$work/debugger.rc" </dev/null >"$work/bochs.out" 2>&1 || rc=$?
elapsed=$(( $(date +%s) - start ))

# The program's output is what the serial port carried between the start
# line and the status line, less the carriage returns of the tty (and the
# newline init prints before the status line).
touch "$serial"
tr -d '\r' <"$serial" >"$work/serial.clean"
status=$(sed -n 's/^POLY1305-BOCHS-STATUS: \([0-9][0-9]*\)$/\1/p' "$work/serial.clean" | tail -n 1)
sed -n '/^POLY1305-BOCHS-START$/,/^POLY1305-BOCHS-STATUS: /{/^POLY1305-BOCHS-/d;p}' "$work/serial.clean" |
    awk '{ if (NR > 1) print prev; prev = $0 } END { if (NR > 0 && prev != "") print prev }'
if [ -z "$status" ]; then
    late=0
    [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && late=1
    why="Bochs exit status $rc"
    [ $late -eq 0 ] || why="stopped: the run took longer than $timeout_s s"
    echo "run-in-bochs.sh: no status line after ${elapsed} s ($why); the serial output's end:"
    tail -n 40 "$work/serial.clean"
    echo "run-in-bochs.sh: Bochs's own output's end ($work/bochs.out, $work/bochs.log):"
    tail -n 15 "$work/bochs.out"
    exit $((125 - late))
fi
echo "run-in-bochs.sh: exit status $status after ${elapsed} s under Bochs (CPU tigerlake, kernel $(cat "$cache/vmlinuz.version" 2>/dev/null || echo '?'))"
exit "$status"
