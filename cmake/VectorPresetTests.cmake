# The build options of the vector rows as whole builds with their tests. The
# builds that take processor features for granted (x86-64-v3, which the
# avx2-fixed preset used to make, x86-64-v4 and avx512ifma) are part of every
# build (src/CMakeLists.txt) and tested in it (tests/builds/), so they need
# no preset. The no-vector build (POLY1305_WANT_AVX2 and
# POLY1305_WANT_AVX512IFMA OFF: the portable and 64-bit paths) is the same
# configuration the cross targets get automatically, so it is left to them
# here; its preset stays for use by hand: cmake --workflow --preset no-vector.
