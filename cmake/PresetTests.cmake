# poly1305_preset_test(PRESET LABEL label [REQUIRES tool...] [MISSING what...])
# Adds a test that runs the workflow of another preset (a sanitizer build, a
# cross build under an emulator) from the main build's ctest. The nested builds
# are added only to the main build, so they never recurse. The tools are
# looked for again when the test runs; MISSING names packages the caller
# found missing at configure time, and makes the test report itself skipped.
function(poly1305_preset_test preset)
  cmake_parse_arguments(ARG "" "LABEL" "REQUIRES;MISSING" ${ARGN})
  if(NOT POLY1305_PRESET_TESTS)
    return()
  endif()
  set(missing ${ARG_MISSING})
  foreach(tool IN LISTS ARG_REQUIRES)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "poly1305: the '${preset}' tests will be skipped: ${missing} not found")
  endif()
  if(ARG_MISSING)
    add_test(NAME preset_${preset} COMMAND sh -c
      "echo \"SKIPPED: the '${preset}' tests need ${missing}, not found at configure time (.ci/install-deps installs it)\"; exit 77")
    set_tests_properties(preset_${preset} PROPERTIES LABELS "${ARG_LABEL}" SKIP_RETURN_CODE 77)
    return()
  endif()
  add_test(NAME preset_${preset}
    COMMAND ${CMAKE_COMMAND} -E env CMAKE_COMMAND=${CMAKE_COMMAND}
            sh ${PROJECT_SOURCE_DIR}/cmake/run-preset.sh ${preset} ${ARG_REQUIRES})
  set_tests_properties(preset_${preset} PROPERTIES
    LABELS "${ARG_LABEL}" SKIP_RETURN_CODE 77 TIMEOUT 2400)
endfunction()

# The fuzz preset builds with clang against OpenSSL 3 and links libFuzzer
# (clang's runtimes): POLY1305_FUZZ_MISSING names what of that is not found.
set(POLY1305_FUZZ_MISSING "")
if(POLY1305_PRESET_TESTS)
  find_package(OpenSSL 3 QUIET COMPONENTS Crypto)
  if(NOT OPENSSL_FOUND)
    list(APPEND POLY1305_FUZZ_MISSING "OpenSSL 3 (libssl-dev)")
  endif()
  find_program(POLY1305_CLANGXX clang++)
  if(POLY1305_CLANGXX)
    execute_process(COMMAND ${POLY1305_CLANGXX} -print-resource-dir
      OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(GLOB libfuzzer "${clang_resources}/lib/*/libclang_rt.fuzzer*.a")
    if(NOT libfuzzer)
      list(APPEND POLY1305_FUZZ_MISSING "libFuzzer (libclang-rt-14-dev)")
    endif()
  endif()
endif()
