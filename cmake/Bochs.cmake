# Tests that run on an emulated processor with AVX-512 (F, VL, IFMA): Bochs
# boots Debian's cloud kernel with the test program as its only task
# (tests/bochs/run-in-bochs.sh says how, and what it skips on).
#
# POLY1305_BOCHS_TESTS is ON where such tests are registered at all: native
# x86-64 Linux builds without a sanitizer (Bochs runs what the release build
# ships; the MemorySanitizer check builds its own objects). The presets that
# run the whole suite natively again (no-vector, debug, clang)
# leave the label bochs out: one run of these per CI is enough.
set(POLY1305_BOCHS_TESTS OFF)
if(POLY1305_BUILD_TESTS AND POLY1305_NATIVE_CHECKS AND POLY1305_BASH
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(POLY1305_BOCHS_TESTS ON)
endif()

# poly1305_bochs_test(NAME name PROGRAM target [TIMEOUT seconds] [ARGS arg...] [FILES file...])
#   Adds the test `name` (label bochs), which runs target's program as it is
#   linked (a dynamic one with the shared libraries ldd lists) under Bochs
#   with ARGS, and passes or fails with its exit status. FILES are copied to
#   the same absolute paths in the guest. TIMEOUT bounds the whole run, boot
#   included (default 300 s; one boot and power-off take about 12 s, and the
#   guest runs some 25 million instructions a second).
function(poly1305_bochs_test)
  cmake_parse_arguments(ARG "" "NAME;PROGRAM;TIMEOUT" "ARGS;FILES" ${ARGN})
  if(NOT POLY1305_BOCHS_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(files "")
  foreach(file IN LISTS ARG_FILES)
    list(APPEND files --file ${file})
  endforeach()
  add_test(NAME ${ARG_NAME}
    COMMAND ${POLY1305_BASH} ${PROJECT_SOURCE_DIR}/tests/bochs/run-in-bochs.sh --timeout ${ARG_TIMEOUT} ${files}
            ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.bochs $<TARGET_FILE:${ARG_PROGRAM}> ${ARG_ARGS})
  # The runner stops Bochs after TIMEOUT; CTest's own limit leaves it time
  # to say so.
  math(EXPR ctest_timeout "${ARG_TIMEOUT} + 60")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS bochs SKIP_RETURN_CODE 77 TIMEOUT ${ctest_timeout})
endfunction()
