#!/bin/sh
# The release preset where none of the optional packages can be
# found: the release preset configures (each missing part named in one line),
# builds, and the tool tags the sample. GoogleTest, Google Benchmark,
# OpenSSL and pkg-config (so libsodium) are hidden from find_package.
# usage: check-minimal-build.sh CMAKE PYTHON SOURCE_DIR WORK_DIR
set -u
cmake=$1 python=$2 source=$3 work=$4
tag=a8061dc1305136c6c22b8baf0c0127a9
fail() { echo "FAILED: $1"; [ -f "$work.log" ] && tail -n 60 "$work.log"; exit 1; }

rm -rf "$work" "$work.log"
cd "$source" || fail "no source directory $source"
"$cmake" --preset release -B "$work" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    >"$work.log" 2>&1 || fail "configuring without the optional packages"

# Each missing part gets its line, naming what is missing.
status=0
while IFS='|' read -r part missing; do
    if ! grep -q "^-- poly1305: $part.*$missing" "$work.log"; then
        echo "FAILED: no line says that $part for want of $missing"
        status=1
    fi
done <<'LINES'
the benchmark will not be built|Google Benchmark
the benchmark will not be built|OpenSSL 3
the benchmark will not be built|libsodium
the C++ test suites will be skipped|GoogleTest
preset_sanitize will be skipped|GoogleTest
preset_tsan will be skipped|GoogleTest
preset_fuzz will be skipped|OpenSSL 3
LINES
[ $status -eq 0 ] || fail "configure output incomplete"

"$cmake" --build "$work" >>"$work.log" 2>&1 || fail "building without the optional packages"
run=$(PYTHONPATH="$work/python" "$python" -m poly1305 tag --key-file tests/fixtures/rfc8439-2.5.2.key \
      tests/fixtures/rfc8439-2.5.2.msg 2>&1) || fail "the tool: $run"
[ "$run" = "$tag" ] || fail "the tool printed [$run], expected [$tag]"
grep '^-- poly1305: .* not found' "$work.log"
echo "ok: configured and built without the optional packages; the tool printed $run"
