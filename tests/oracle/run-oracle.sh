#!/bin/sh
# Runs openssl_oracle_test, built for a cross target, under qemu-user beside
# OpenSSL's own libcrypto for that processor: Debian's libssl3 of the target's
# architecture, fetched once with apt-get download and unpacked (dpkg-deb -x)
# into $POLY1305_ORACLE_CACHE (default ~/.cache/poly1305-openssl-<arch>), never
# installed (as a multiarch package it would upgrade the host's libc6 and
# libssl3 to its versions). Exits 77 with one line "SKIPPED: ..." where the
# package cannot be had.
# usage: run-oracle.sh ARCH QEMU SYSROOT PROGRAM
#   ARCH     Debian's name of the target's architecture (arm64)
#   SYSROOT  the cross C library's prefix (/usr/aarch64-linux-gnu)
set -eu
arch=$1 qemu=$2 sysroot=$3 program=$4
skip() {
    echo "SKIPPED: the comparison with OpenSSL's $arch build needs $1"
    exit 77
}
command -v "$qemu" >/dev/null || skip "$qemu (Debian package qemu-user)"
cache=${POLY1305_ORACLE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/poly1305-openssl-$arch}
mkdir -p "$cache"
root="$cache/root"
# Under a lock, so that parallel runs fetch it once.
exec 9>"$cache/lock"
flock 9
lib=$(ls "$root"/usr/lib/*/libcrypto.so.3 2>/dev/null | head -n 1 || true)
if [ -z "$lib" ]; then
    (cd "$cache" && rm -f ./*.deb && apt-get download -q "libssl3:$arch" >"$cache/fetch.log" 2>&1) ||
        { cat "$cache/fetch.log"; skip "Debian's libssl3:$arch, which apt-get download fetches once the $arch package lists are there (.ci/install-deps: dpkg --add-architecture $arch, apt-get update)"; }
    rm -rf "$root.tmp"
    dpkg-deb -x "$cache"/libssl3_*_"$arch".deb "$root.tmp" && mv "$root.tmp" "$root"
    lib=$(ls "$root"/usr/lib/*/libcrypto.so.3 2>/dev/null | head -n 1 || true)
    [ -n "$lib" ] || skip "libcrypto.so.3 in libssl3:$arch, which has none"
fi
exec 9>&-
echo "run-oracle.sh: $lib, from $(cd "$cache" && ls libssl3_*.deb)"
exec "$qemu" -L "$sysroot" -E "LD_LIBRARY_PATH=$sysroot/lib:$(dirname "$lib")" "$program" "$lib"
