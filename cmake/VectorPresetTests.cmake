# The build option that fixes the AVX2 path at build time, as a whole build
# with its tests (only where this processor can run it). The no-vector
# build (POLY1305_WANT_AVX2 and POLY1305_WANT_AVX512IFMA OFF: the portable and 64-bit paths) is the same
# configuration the cross targets get automatically, so it is left to them here; its preset stays for use
# by hand: cmake --workflow --preset no-vector.
if(POLY1305_ROW_avx2_BUILT)
  set(cpu_flags "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  endif()
  if(cpu_flags MATCHES " avx2( |$)")
    poly1305_preset_test(avx2-fixed LABEL vector MISSING ${POLY1305_GTEST_MISSING})
  else()
    message(STATUS "poly1305: the 'avx2-fixed' tests need a processor with AVX2; not added")
  endif()
endif()
