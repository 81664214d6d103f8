# poly1305_preset_test(PRESET LABEL label [REQUIRES tool...])
# Adds a test that runs the workflow of another preset (a sanitizer build, a
# cross build under an emulator) from the main build's ctest. The nested builds
# are added only to the main build, so they never recurse.
function(poly1305_preset_test preset)
  cmake_parse_arguments(ARG "" "LABEL" "REQUIRES" ${ARGN})
  if(NOT POLY1305_PRESET_TESTS)
    return()
  endif()
  set(missing "")
  foreach(tool IN LISTS ARG_REQUIRES)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    message(STATUS "poly1305: the '${preset}' tests will be skipped: ${missing} not installed")
  endif()
  add_test(NAME preset_${preset}
    COMMAND ${CMAKE_COMMAND} -E env CMAKE_COMMAND=${CMAKE_COMMAND}
            sh ${PROJECT_SOURCE_DIR}/cmake/run-preset.sh ${preset} ${ARG_REQUIRES})
  set_tests_properties(preset_${preset} PROPERTIES
    LABELS "${ARG_LABEL}" SKIP_RETURN_CODE 77 TIMEOUT 2400)
endfunction()
