# Tests that run on an emulated processor with AVX-512 (F, VL, IFMA): Bochs
# boots Debian's cloud kernel with the test program as its only task
# (tests/bochs/run-in-bochs.sh says how, and what it skips on).
#
# poly1305_bochs_test(NAME name PROGRAM target [LABEL label] [TIMEOUT seconds]
#                     [ARGS arg...] [FILES file...] [LIBS file...] [DYNAMIC])
#   Adds the CTest test `name`, which runs target's program under Bochs with
#   ARGS and passes or fails with its exit status; it reports itself skipped
#   (77) where Bochs, ISOLINUX, xorriso or the kernel package are missing.
#   The target is linked -static unless DYNAMIC is given (then the shared
#   libraries ldd lists go along, and LIBS names more). FILES are copied to
#   the same absolute paths in the guest (data files the program opens).
#   Labels: bochs, and LABEL if given. TIMEOUT bounds the whole run, boot
#   included (default 300 s; one boot and power-off take about 12 s, and the
#   guest runs some 25 million instructions a second).
#
# POLY1305_BOCHS_TESTS is ON where such tests are registered at all: native
# x86-64 Linux builds with the tests, and no sanitizer (Bochs runs what the
# release build ships; the MemorySanitizer check builds its own objects).
# The builds of other presets that run the whole suite natively (no-vector,
# debug, clang) leave the label bochs out: one run of these per CI
# is enough (and an unoptimised build under the emulator is far too slow).
set(POLY1305_BOCHS_TESTS OFF)
if(POLY1305_BUILD_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND NOT POLY1305_SANITIZE AND NOT POLY1305_SANITIZE_THREAD AND NOT POLY1305_FUZZ)
  set(POLY1305_BOCHS_TESTS ON)
  find_program(POLY1305_BASH bash REQUIRED)
endif()
set(POLY1305_BOCHS_RUNNER "${CMAKE_CURRENT_LIST_DIR}/../tests/bochs/run-in-bochs.sh")
get_filename_component(POLY1305_BOCHS_RUNNER "${POLY1305_BOCHS_RUNNER}" ABSOLUTE)

function(poly1305_bochs_test)
  cmake_parse_arguments(ARG "DYNAMIC" "NAME;PROGRAM;LABEL;TIMEOUT" "ARGS;FILES;LIBS" ${ARGN})
  if(NOT POLY1305_BOCHS_TESTS)
    return()
  endif()
  if(NOT ARG_NAME OR NOT ARG_PROGRAM)
    message(FATAL_ERROR "poly1305_bochs_test: NAME and PROGRAM are needed")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_DYNAMIC)
    target_link_options(${ARG_PROGRAM} PRIVATE -static)
  endif()
  set(options --timeout ${ARG_TIMEOUT})
  foreach(file IN LISTS ARG_FILES)
    list(APPEND options --file ${file})
  endforeach()
  foreach(lib IN LISTS ARG_LIBS)
    list(APPEND options --lib ${lib})
  endforeach()
  add_test(NAME ${ARG_NAME}
    COMMAND ${POLY1305_BASH} ${POLY1305_BOCHS_RUNNER} ${options}
            ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.bochs $<TARGET_FILE:${ARG_PROGRAM}> ${ARG_ARGS})
  set(labels bochs)
  if(ARG_LABEL AND NOT ARG_LABEL STREQUAL "bochs")
    list(APPEND labels ${ARG_LABEL})
  endif()
  # The runner stops Bochs after TIMEOUT; CTest's own limit leaves it time
  # to say so.
  math(EXPR ctest_timeout "${ARG_TIMEOUT} + 60")
  set_tests_properties(${ARG_NAME} PROPERTIES
    LABELS "${labels}" SKIP_RETURN_CODE 77 TIMEOUT ${ctest_timeout})
endfunction()
