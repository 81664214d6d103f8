# The other presets' workflows as tests of the main build (POLY1305_PRESET_TESTS,
# which only the release preset sets, so they never recurse): one ctest run
# covers every kind of build. Each is skipped, with the reason, where what it
# needs was not found when the main build was configured.
#
# poly1305_preset_test(PRESET LABEL label [REQUIRES program...] [MISSING what...])
#   MISSING names what the caller found missing; REQUIRES names programs
#   looked for here.
function(poly1305_preset_test preset)
  cmake_parse_arguments(ARG "" "LABEL" "REQUIRES;MISSING" ${ARGN})
  foreach(tool IN LISTS ARG_REQUIRES)
    find_program(POLY1305_TOOL_${tool} ${tool})
    poly1305_missing(lacking POLY1305_TOOL_${tool} ${tool})
    list(APPEND ARG_MISSING ${lacking})
  endforeach()
  if(ARG_MISSING)
    list(JOIN ARG_MISSING ", " missing)
    poly1305_skipped_test(NAME preset_${preset} REASON "${missing} not found" LABELS ${ARG_LABEL})
    return()
  endif()
  add_test(NAME preset_${preset} COMMAND ${CMAKE_COMMAND} --workflow --preset ${preset}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # The nested builds take as many jobs as the main one was configured
  # with, or one a core.
  set(jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
  if(NOT jobs)
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  set_tests_properties(preset_${preset} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 2400
                       ENVIRONMENT CMAKE_BUILD_PARALLEL_LEVEL=${jobs})
endfunction()

set(gtest ${POLY1305_GTEST_MISSING})
poly1305_missing(clang POLY1305_CLANGXX "clang++ (clang)")
# The fuzz preset builds with clang against OpenSSL 3 and links libFuzzer.
file(GLOB libfuzzer "${POLY1305_CLANG_RESOURCES}/lib/*/libclang_rt.fuzzer*.a")
poly1305_missing(fuzz POLY1305_CLANGXX "clang++ (clang)" OPENSSL_FOUND "OpenSSL 3 (libssl-dev)"
                 libfuzzer "libFuzzer (libclang-rt-14-dev)")
poly1305_preset_test(sanitize LABEL sanitize MISSING ${gtest})
poly1305_preset_test(windows LABEL windows REQUIRES x86_64-w64-mingw32-g++ wine)
poly1305_preset_test(fuzz LABEL fuzz MISSING ${fuzz})
poly1305_preset_test(tsan LABEL tsan MISSING ${gtest})

# The library and its C++ suite built another way: Debug (no optimisation),
# and Release with clang. Each runs every test but the Python ones and those
# under Bochs, the ELF surface, memcheck and the path check included.
poly1305_preset_test(debug LABEL builds MISSING ${gtest})
poly1305_preset_test(clang LABEL builds MISSING ${gtest} ${clang})

# The C++ suite on other processors, under qemu-user: big-endian, 64-bit ARM,
# and 32-bit sizes and pointers, GoogleTest compiled for each.
set(sources "")
if(NOT EXISTS "${POLY1305_GOOGLETEST_SOURCE}/CMakeLists.txt")
  set(sources "the GoogleTest sources (libgtest-dev)")
endif()
poly1305_preset_test(s390x LABEL cross REQUIRES s390x-linux-gnu-g++ qemu-s390x MISSING ${sources})
poly1305_preset_test(aarch64 LABEL cross REQUIRES aarch64-linux-gnu-g++ qemu-aarch64 MISSING ${sources})
poly1305_preset_test(i686 LABEL cross REQUIRES i686-linux-gnu-g++ qemu-i386 MISSING ${sources})

# The no-vector build (the scalar paths alone) is what the cross targets
# build, so it is left to them; its preset stays for use by hand. The builds
# that assume processor features come with every build (tests/builds/).
