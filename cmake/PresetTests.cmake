# The other presets' workflows as tests of the main build (POLY1305_PRESET_TESTS,
# which only the release preset sets, so they never recurse): one ctest run
# covers every kind of build. Each is skipped, with the reason, where what it
# needs was not found when the main build was configured.
#
# poly1305_preset_test(PRESET LABEL label [REQUIRES tool...] [MISSING what...])
#   MISSING names packages the caller found missing; REQUIRES names programs
#   looked for here.
function(poly1305_preset_test preset)
  cmake_parse_arguments(ARG "" "LABEL" "REQUIRES;MISSING" ${ARGN})
  set(missing ${ARG_MISSING})
  foreach(tool IN LISTS ARG_REQUIRES)
    find_program(POLY1305_TOOL_${tool} ${tool})
    if(NOT POLY1305_TOOL_${tool})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    poly1305_skipped_test(NAME preset_${preset} REASON "${missing} not found" LABELS ${ARG_LABEL})
    return()
  endif()
  add_test(NAME preset_${preset} COMMAND ${CMAKE_COMMAND} --workflow --preset ${preset}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(preset_${preset} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 2400
                       ENVIRONMENT "CMAKE_BUILD_PARALLEL_LEVEL=${parallel}")
endfunction()

# The nested builds use as many jobs as the main one was configured with,
# or one a core.
set(parallel "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
if(NOT parallel)
  cmake_host_system_information(RESULT parallel QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(clang "")
if(NOT POLY1305_CLANGXX)
  set(clang "clang++ (clang)")
endif()

# The fuzz preset builds with clang against OpenSSL 3 and links libFuzzer.
set(fuzz_missing ${clang})
if(NOT OPENSSL_FOUND)
  list(APPEND fuzz_missing "OpenSSL 3 (libssl-dev)")
endif()
file(GLOB libfuzzer "${POLY1305_CLANG_RESOURCES}/lib/*/libclang_rt.fuzzer*.a")
if(POLY1305_CLANGXX AND NOT libfuzzer)
  list(APPEND fuzz_missing "libFuzzer (libclang-rt-14-dev)")
endif()
poly1305_preset_test(sanitize LABEL sanitize MISSING ${POLY1305_GTEST_MISSING})
poly1305_preset_test(windows LABEL windows REQUIRES x86_64-w64-mingw32-g++ wine)
poly1305_preset_test(fuzz LABEL fuzz MISSING ${fuzz_missing})
poly1305_preset_test(tsan LABEL tsan MISSING ${POLY1305_GTEST_MISSING})

# The library and its C++ suite built another way: Debug (no optimisation),
# and Release with clang. Each runs every test but the Python ones and those
# under Bochs, the ELF surface, memcheck and the path check included.
poly1305_preset_test(debug LABEL builds MISSING ${POLY1305_GTEST_MISSING})
poly1305_preset_test(clang LABEL builds MISSING ${POLY1305_GTEST_MISSING} ${clang})

# The C++ suite on other processors, under qemu-user: big-endian, 64-bit ARM,
# and 32-bit sizes and pointers. GoogleTest is compiled for each from the
# sources libgtest-dev installs.
set(cross_missing "")
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  set(cross_missing "the GoogleTest sources (libgtest-dev)")
endif()
poly1305_preset_test(s390x LABEL cross REQUIRES s390x-linux-gnu-g++ qemu-s390x MISSING ${cross_missing})
poly1305_preset_test(aarch64 LABEL cross REQUIRES aarch64-linux-gnu-g++ qemu-aarch64 MISSING ${cross_missing})
poly1305_preset_test(i686 LABEL cross REQUIRES i686-linux-gnu-g++ qemu-i386 MISSING ${cross_missing})

# The AVX2 path fixed at build time, as a whole build with its tests, where
# this processor can run it. The no-vector build (the scalar paths alone) is
# what the cross targets build, so it is left to them here; its preset stays
# for use by hand.
if(POLY1305_HAVE_AVX2)
  set(cpu_flags "")
  set(cpu_missing "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  endif()
  if(NOT cpu_flags MATCHES " avx2( |$)")
    set(cpu_missing "a processor with AVX2")
  endif()
  poly1305_preset_test(avx2-fixed LABEL vector MISSING ${POLY1305_GTEST_MISSING} ${cpu_missing})
endif()
