# What the benchmark needs besides the library: the AVX2 path it compares,
# Google Benchmark, and its peers OpenSSL 3 and libsodium (found through
# pkg-config). Sets POLY1305_BENCH_MISSING to what is not there, if anything;
# bench/ is added only when it is empty.
set(POLY1305_BENCH_MISSING "")
if(NOT POLY1305_ROW_avx2_BUILT)
  list(APPEND POLY1305_BENCH_MISSING "the AVX2 path (an x86-64 build)")
endif()
find_package(benchmark QUIET)
if(NOT benchmark_FOUND)
  list(APPEND POLY1305_BENCH_MISSING "Google Benchmark (libbenchmark-dev)")
endif()
find_package(OpenSSL 3 QUIET COMPONENTS Crypto)
if(NOT OPENSSL_FOUND)
  list(APPEND POLY1305_BENCH_MISSING "OpenSSL 3 (libssl-dev)")
endif()
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(POLY1305_BENCH_SODIUM QUIET libsodium)
endif()
if(NOT POLY1305_BENCH_SODIUM_FOUND)
  list(APPEND POLY1305_BENCH_MISSING "libsodium (libsodium-dev, found with pkg-config)")
endif()
list(JOIN POLY1305_BENCH_MISSING ", " POLY1305_BENCH_MISSING)
