#!/usr/bin/env bash
# usage: run-in-bochs.sh [--lib FILE]... [--file FILE]... [--timeout SECONDS] [--cpu MODEL] WORK_DIR PROGRAM [ARGS...]
#        run-in-bochs.sh --check
#
# Runs PROGRAM with ARGS on an emulated processor with AVX-512 (F, VL, IFMA):
# Debian's cloud kernel boots under Bochs (CPU model tigerlake) from an
# ISOLINUX CD whose initramfs holds PROGRAM as /prog and a static /init
# (init.c beside this script) that runs it, and the machine powers off. What
# the program writes to standard output and error appears on this script's
# standard output (through the emulated serial port); the script exits with
# the program's exit status (128 + N where signal N ended it).
#
# PROGRAM is best linked static. A dynamic one gets the shared libraries that
# ldd lists, at the same paths; --lib FILE adds FILE (and what ldd lists for
# it), for libraries the program opens itself. --file FILE puts FILE at the
# same absolute path in the guest (data the program reads). Arguments cannot
# hold newlines. --cpu picks another of Bochs's CPU models (bochs --help cpu),
# e.g. corei7_skylake_x (AVX-512 F, VL, no IFMA) or corei7_haswell_4770
# (AVX2, no AVX-512), to see a program on a processor without IFMA. The
# guest has no environment beyond PATH, HOME and TMPDIR, and its clock
# counts instructions, not time: measure nothing there. Output appears once
# the run has ended.
#
# WORK_DIR is created and holds the run's files (initramfs, ISO, Bochs's
# configuration, log and serial output); a second run there reuses nothing
# but the built /init. The kernel is fetched once with apt-get download (the
# current linux-image-*-cloud-amd64) and kept unpacked in the cache directory
# $POLY1305_BOCHS_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/poly1305-bochs);
# after that no network is needed. A .deb of that package already in the
# cache directory is unpacked without asking apt.
#
# Exit status 77 with one line "SKIPPED: ..." where Bochs, its BIOS images,
# ISOLINUX, xorriso, cpio, a static C library or the kernel package are
# missing (.ci/install-deps installs the Debian packages). The whole run is
# bounded by --timeout (default 600 s; $POLY1305_BOCHS_TIMEOUT overrides the
# default); a run that does not finish in time, or whose output has no
# status line, exits 124 or 125 with the serial output's tail. --check only
# looks for everything a run needs (fetching the kernel if need be): exit 0,
# or 77 with the same line.
#
# Bochs needs no display: it is built with SDL2 only, and runs with
# SDL_VIDEODRIVER=dummy. Sound is off (it aborts otherwise), and its
# built-in debugger is told to continue (-rc with "c").
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
libs=()
files=()
timeout_s=${POLY1305_BOCHS_TIMEOUT:-600}
check_only=0
cpu_model=tigerlake
while [ $# -gt 0 ]; do
    case $1 in
    --lib) libs+=("$2"); shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --check) check_only=1; shift ;;
    --cpu) cpu_model=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "run-in-bochs.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $check_only -eq 0 ] && [ $# -lt 2 ]; then
    sed -n '2p' "$0" | sed 's/^# //' >&2
    exit 2
fi
work=${1:-} program=${2:-}
[ $check_only -eq 1 ] || shift 2
for arg in "$@"; do
    case $arg in *$'\n'*) echo "run-in-bochs.sh: an argument holds a newline" >&2; exit 2 ;; esac
done
[ $check_only -eq 1 ] || [ -f "$program" ] || { echo "run-in-bochs.sh: no program $program" >&2; exit 2; }

skip() {
    echo "SKIPPED: running programs under Bochs needs $1 (${2:-.ci/install-deps installs it})"
    exit 77
}

# The host's tools and files.
bochs=$(command -v bochs || true)
[ -n "$bochs" ] || skip "bochs (Debian packages bochs, bochs-sdl)"
plugins=/usr/lib/x86_64-linux-gnu/bochs/plugins
[ -e "$plugins/libbx_sdl2_gui.so" ] || skip "Bochs's SDL2 display (Debian package bochs-sdl)"
bios=/usr/share/bochs/BIOS-bochs-latest
[ -f "$bios" ] || skip "the Bochs BIOS (Debian package bochsbios)"
vgabios=
for f in /usr/share/vgabios/vgabios.bin /usr/share/bochs/VGABIOS-lgpl-latest; do
    [ -f "$f" ] && { vgabios=$f; break; }
done
[ -n "$vgabios" ] || skip "a VGA BIOS (Debian package vgabios)"
isolinux_bin=/usr/lib/ISOLINUX/isolinux.bin
ldlinux=/usr/lib/syslinux/modules/bios/ldlinux.c32
[ -f "$isolinux_bin" ] || skip "ISOLINUX (Debian package isolinux)"
[ -f "$ldlinux" ] || skip "ldlinux.c32 (Debian package syslinux-common)"
command -v xorriso >/dev/null || skip "xorriso (Debian package xorriso)"
command -v cpio >/dev/null || skip "cpio (Debian package cpio)"
command -v timeout >/dev/null || skip "timeout (coreutils)"
cc=${CC:-cc}
command -v "$cc" >/dev/null || skip "a C compiler ($cc)"

# The static /init, built once per work directory.
build_init() {
    if [ ! -x "$1" ] || [ "$here/init.c" -nt "$1" ]; then
        "$cc" -static -O2 -o "$1.tmp" "$here/init.c" 2>"$1.log" ||
            { cat "$1.log"; skip "a static C library for the guest's /init (Debian package libc6-dev)"; }
        mv "$1.tmp" "$1"
    fi
}
if [ $check_only -eq 0 ]; then
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
    init_bin="$work/init"
    build_init "$init_bin"
fi

# The kernel: unpacked once into the cache, under a lock so that parallel
# runs fetch it once.
cache=${POLY1305_BOCHS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/poly1305-bochs}
mkdir -p "$cache"
kernel="$cache/vmlinuz"
fetch_kernel() {
    [ -s "$kernel" ] && return 0
    local deb
    deb=$(ls "$cache"/linux-image-*-cloud-amd64_*.deb 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -z "$deb" ]; then
        command -v apt-get >/dev/null && command -v apt-cache >/dev/null || return 1
        local name try
        # The meta-package depends on the current kernel's package. Where the
        # package lists are missing or out of date (the file is gone from the
        # archive), root updates them once and asks again.
        for try in 1 2; do
            name=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
                   sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1)
            if [ -n "$name" ]; then
                echo "run-in-bochs.sh: fetching $name into $cache" >&2
                (cd "$cache" && apt-get download -q "$name" >"$cache/fetch.log" 2>&1) &&
                    deb=$(ls "$cache"/"$name"_*.deb 2>/dev/null | head -n 1)
                [ -n "$deb" ] && break
                cat "$cache/fetch.log" >&2
            fi
            [ "$try" -eq 1 ] && [ "$(id -u)" -eq 0 ] || return 1
            apt-get update -q >"$cache/update.log" 2>&1 || { cat "$cache/update.log" >&2; return 1; }
        done
    fi
    command -v dpkg-deb >/dev/null || return 1
    local unpacked="$cache/unpacked.$$"
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked" || return 1
    local image
    image=$(ls "$unpacked"/boot/vmlinuz-* 2>/dev/null | head -n 1)
    [ -n "$image" ] || { rm -rf "$unpacked"; return 1; }
    cp "$image" "$kernel.tmp" && mv "$kernel.tmp" "$kernel"
    basename "$image" >"$cache/vmlinuz.version"
    rm -rf "$unpacked"
}
exec 9>"$cache/lock"
if command -v flock >/dev/null; then flock 9; fi
fetch_kernel || skip "Debian's cloud kernel, linux-image-cloud-amd64's package" \
    "this script fetches it once with apt-get download, which needs apt-get update on a fresh machine"
exec 9>&-
[ $check_only -eq 0 ] || exit 0

# The initramfs: /init, /prog, /args, and the shared libraries.
root="$work/root"
rm -rf "$root" "$work/iso"
mkdir -p "$root"
cp "$init_bin" "$root/init"
cp "$program" "$root/prog"
chmod 755 "$root/init" "$root/prog"
: >"$root/args"
for arg in "$@"; do printf '%s\n' "$arg" >>"$root/args"; done
shared=()
add_deps() {
    # ldd prints "name => /path (addr)" and "/path/ld-linux (addr)"; a static
    # file prints neither.
    local line
    while read -r line; do
        case $line in
        *"=> /"*) line=${line#*=> }; shared+=("${line%% (*}") ;;
        /*) shared+=("${line%% (*}") ;;
        esac
    done < <(ldd "$1" 2>/dev/null || true)
}
add_deps "$program"
for lib in "${libs[@]}"; do
    [ -f "$lib" ] || { echo "run-in-bochs.sh: no library $lib" >&2; exit 2; }
    shared+=("$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")")
    add_deps "$lib"
done
for file in "${files[@]}"; do
    [ -f "$file" ] || { echo "run-in-bochs.sh: no file $file" >&2; exit 2; }
    shared+=("$(cd "$(dirname "$file")" && pwd)/$(basename "$file")")
done
for lib in "${shared[@]}"; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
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
cat >"$iso/isolinux/isolinux.cfg" <<'EOF'
DEFAULT guest
PROMPT 0
TIMEOUT 0
LABEL guest
  KERNEL /vmlinuz
  APPEND initrd=/initrd.img console=ttyS0,115200 quiet clearcpuid=xsavec,xsaves,pku,ospke,fsrm cryptomgr.notests panic=-1 mitigations=off
EOF
xorriso -as mkisofs -quiet -o "$work/boot.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
    -no-emul-boot -boot-load-size 4 -boot-info-table "$iso" >"$work/xorriso.log" 2>&1 ||
    { cat "$work/xorriso.log"; echo "run-in-bochs.sh: xorriso failed" >&2; exit 2; }

# Bochs's configuration, from bochsrc.in beside this script.
serial="$work/serial.txt"
rm -f "$serial" "$work/bochs.log"
sed -e "s|@BIOS@|$bios|" -e "s|@VGABIOS@|$vgabios|" -e "s|@ISO@|$work/boot.iso|" \
    -e "s|@CPU@|$cpu_model|" -e "s|@SERIAL@|$serial|" -e "s|@LOG@|$work/bochs.log|" "$here/bochsrc.in" >"$work/bochsrc"
echo c >"$work/debugger.rc"

start=$(date +%s)
rc=0
SDL_VIDEODRIVER=dummy LTDL_LIBRARY_PATH=$plugins timeout -k 10 "$timeout_s" \
    "$bochs" -q -f "$work/bochsrc" -rc "$work/debugger.rc" </dev/null >"$work/bochs.out" 2>&1 || rc=$?
elapsed=$(( $(date +%s) - start ))

# The program's output is what the serial port carried between the start
# line and the status line, less the carriage returns of the tty.
touch "$serial"
tr -d '\r' <"$serial" >"$work/serial.clean"
status=$(sed -n 's/^POLY1305-BOCHS-STATUS: \([0-9][0-9]*\)$/\1/p' "$work/serial.clean" | tail -n 1)
if grep -q '^POLY1305-BOCHS-START$' "$work/serial.clean"; then
    # (init prints a newline before the status line: the last empty line is its)
    sed -n '/^POLY1305-BOCHS-START$/,/^POLY1305-BOCHS-STATUS: /{/^POLY1305-BOCHS-/d;p}' "$work/serial.clean" |
        awk '{ if (NR > 1) print prev; prev = $0 } END { if (NR > 0 && prev != "") print prev }'
fi
if [ -z "$status" ]; then
    why="Bochs exit status $rc"
    [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && why="stopped: the run took longer than $timeout_s s"
    echo "run-in-bochs.sh: no status line after ${elapsed} s ($why); the serial output's end:"
    tail -n 40 "$work/serial.clean"
    echo "run-in-bochs.sh: Bochs's own output's end ($work/bochs.out, $work/bochs.log):"
    tail -n 15 "$work/bochs.out"
    [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && exit 124
    exit 125
fi
echo "run-in-bochs.sh: exit status $status after ${elapsed} s under Bochs (CPU $cpu_model, kernel $(cat "$cache/vmlinuz.version" 2>/dev/null || echo '?'))"
exit "$status"
