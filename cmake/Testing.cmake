# What the tests and the benchmark need of this machine, each looked up once
# here; the guards that say which checks a build can run; and the one way to
# register a test that cannot run here. Everything found here is optional: a
# part whose packages are missing is left out, or its test reports itself
# skipped with the reason.

# A sanitizer's runtime (libFuzzer's coverage included) replaces the
# allocator, does not link statically, and must be in every program that
# loads the library.
set(POLY1305_SANITIZED OFF)
if(POLY1305_SANITIZE OR POLY1305_SANITIZE_THREAD OR POLY1305_FUZZ)
  set(POLY1305_SANITIZED ON)
endif()
# POLY1305_LINUX_CHECKS: the checks of the files as shipped and of glibc's
# allocator underneath them (the ELF surface, calloc and free replaced, the
# long message), natively and under qemu-user. POLY1305_NATIVE_CHECKS: those
# that also run this machine's tools on the programs (Valgrind, an install
# into a prefix, Bochs), so not in a cross build.
set(POLY1305_LINUX_CHECKS OFF)
set(POLY1305_NATIVE_CHECKS OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT POLY1305_SANITIZED)
  set(POLY1305_LINUX_CHECKS ON)
  if(NOT CMAKE_CROSSCOMPILING)
    set(POLY1305_NATIVE_CHECKS ON)
  endif()
endif()

# A cross build compiles GoogleTest from its sources (tests/CMakeLists.txt);
# the benchmark's peers, the fuzzer's oracle and the tools run on this machine.
set(POLY1305_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources for cross builds (Debian's libgtest-dev installs them here)")
# A build of the library alone (the library preset: neither the tests nor
# the benchmark) looks for none of it.
set(POLY1305_GTEST_MISSING "")
if(NOT CMAKE_CROSSCOMPILING AND (POLY1305_BUILD_TESTS OR POLY1305_BUILD_BENCH))
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(POLY1305_GTEST_MISSING "GoogleTest (libgtest-dev, libgmock-dev)")
  endif()
  find_package(OpenSSL 3 QUIET COMPONENTS Crypto)
  find_package(benchmark QUIET)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
  endif()
  find_program(POLY1305_BASH bash)
  find_program(POLY1305_VALGRIND valgrind)
  find_program(POLY1305_CALLGRIND_ANNOTATE callgrind_annotate)
  find_path(POLY1305_VALGRIND_INCLUDE valgrind/memcheck.h)
  find_program(POLY1305_CLANG clang)
  find_program(POLY1305_CLANGXX clang++)
  if(POLY1305_CLANGXX)
    execute_process(COMMAND ${POLY1305_CLANGXX} -print-resource-dir
      OUTPUT_VARIABLE POLY1305_CLANG_RESOURCES OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

# poly1305_missing(OUT [FOUND "what"]...): OUT becomes the list, joined with
# ", ", of each "what" whose variable FOUND is false (empty: nothing missing).
function(poly1305_missing out)
  set(missing "")
  while(ARGN)
    list(POP_FRONT ARGN found what)
    if(NOT ${found})
      list(APPEND missing "${what}")
    endif()
  endwhile()
  list(JOIN missing ", " missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# poly1305_skipped_test(NAME name REASON "why" [LABELS label...])
# Registers NAME as a test that only reports itself skipped, with the
# reason: for a check that this build or machine cannot run. The configure
# step says so in one line.
function(poly1305_skipped_test)
  cmake_parse_arguments(ARG "" "NAME;REASON" "LABELS" ${ARGN})
  message(STATUS "poly1305: ${ARG_NAME} will be skipped: ${ARG_REASON}")
  add_test(NAME ${ARG_NAME} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${ARG_REASON}")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" SKIP_REGULAR_EXPRESSION "^SKIPPED: ")
endfunction()
