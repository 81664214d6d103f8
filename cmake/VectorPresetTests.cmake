# The build options of the vector path, each as a whole build with its tests:
# the path fixed at build time (only where this processor can run it) and the
# vector path compiled out.
if(POLY1305_HAVE_AVX2)
  set(cpu_flags "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  endif()
  if(cpu_flags MATCHES " avx2( |$)")
    poly1305_preset_test(avx2-fixed LABEL vector)
  else()
    message(STATUS "poly1305: the 'avx2-fixed' tests need a processor with AVX2; not added")
  endif()
  poly1305_preset_test(portable-only LABEL vector)
endif()
