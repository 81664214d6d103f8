# The other presets' workflows as tests of the main build (POLY1305_PRESET_TESTS,
# which only the release preset sets, so they never recurse): one ctest run
# covers every kind of build. Each is skipped, with the reason, where what it
# needs was not found when the main build was configured.
#
# poly1305_preset_test(PRESET LABEL label [REQUIRES program...] [MISSING what...])
#   MISSING names what the caller found missing; REQUIRES names programs
#   looked for here.
# How many tests the test preset PRESET has ctest run at once: its
# "execution" "jobs", else the first found through the presets it inherits
# (in their order, each followed up before the next); OUT is empty where
# none says (ctest's default: one at a time).
function(poly1305_test_preset_jobs presets preset out)
  set(${out} "" PARENT_SCOPE)
  string(JSON count LENGTH "${presets}" testPresets)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${presets}" testPresets ${i} name)
    if(NOT name STREQUAL preset)
      continue()
    endif()
    string(JSON jobs ERROR_VARIABLE none GET "${presets}" testPresets ${i} execution jobs)
    if(NOT none)
      set(${out} ${jobs} PARENT_SCOPE)
      return()
    endif()
    string(JSON kind ERROR_VARIABLE none TYPE "${presets}" testPresets ${i} inherits)
    if(none)
      return()
    endif()
    set(parents "")
    if(kind STREQUAL "ARRAY")
      string(JSON n LENGTH "${presets}" testPresets ${i} inherits)
      math(EXPR n "${n} - 1")
      foreach(j RANGE ${n})
        string(JSON parent GET "${presets}" testPresets ${i} inherits ${j})
        list(APPEND parents ${parent})
      endforeach()
    else()
      string(JSON parents GET "${presets}" testPresets ${i} inherits)
    endif()
    foreach(parent IN LISTS parents)
      poly1305_test_preset_jobs("${presets}" ${parent} jobs)
      if(jobs)
        set(${out} ${jobs} PARENT_SCOPE)
        return()
      endif()
    endforeach()
    return()
  endforeach()
endfunction()

# The nested builds share the machine: the release test preset runs that
# many preset tests at once, and each test's builds get their share of the
# jobs the main build was configured with (CMAKE_BUILD_PARALLEL_LEVEL) or
# of the cores, whichever is fewer: the share, at least 1, times the tests
# at once stays within the cores (tests/python/test_presets.py checks it).
file(READ "${PROJECT_SOURCE_DIR}/CMakePresets.json" presets)
poly1305_test_preset_jobs("${presets}" release tests_at_once)
if(NOT tests_at_once)
  set(tests_at_once 1)
endif()
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(POLY1305_PRESET_TEST_BUILD_JOBS "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
if(NOT POLY1305_PRESET_TEST_BUILD_JOBS OR POLY1305_PRESET_TEST_BUILD_JOBS GREATER cores)
  set(POLY1305_PRESET_TEST_BUILD_JOBS ${cores})
endif()
math(EXPR POLY1305_PRESET_TEST_BUILD_JOBS "${POLY1305_PRESET_TEST_BUILD_JOBS} / ${tests_at_once}")
if(POLY1305_PRESET_TEST_BUILD_JOBS LESS 1)
  set(POLY1305_PRESET_TEST_BUILD_JOBS 1)
endif()
message(STATUS "poly1305: the preset tests run ${tests_at_once} at once, each build with "
               "${POLY1305_PRESET_TEST_BUILD_JOBS} jobs")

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
  set_tests_properties(preset_${preset} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 2400
                       ENVIRONMENT CMAKE_BUILD_PARALLEL_LEVEL=${POLY1305_PRESET_TEST_BUILD_JOBS})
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
