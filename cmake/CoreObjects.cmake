# poly1305_core_objects(NAME [SCALAR_ONLY] [OPTIONS option...])
# The authenticator's objects as an OBJECT library NAME, with every setting
# the shipped library is built with: the portable path, the 64-bit paths, the
# dispatch, and each vector path this compiler can build, in a file of its own
# with the flags only that file gets (POLY1305_HAVE_<PATH> and
# POLY1305_<PATH>_FLAGS, from src/CMakeLists.txt). The shipped core, the
# constant-time check's copy with debug information (OPTIONS -g) and the
# benchmark's copy without vector paths (SCALAR_ONLY) all come from here.
function(poly1305_core_objects name)
  cmake_parse_arguments(ARG "SCALAR_ONLY" "" "OPTIONS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src)
  add_library(${name} OBJECT ${dir}/poly1305.cpp ${dir}/poly1305_64bit.cpp ${dir}/poly1305_64bit_x4.cpp
              ${dir}/dispatch.cpp)
  target_include_directories(${name} PUBLIC ${dir})
  target_compile_definitions(${name} PRIVATE POLY1305_BUILDING)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE
    -Wall -Wextra -Wconversion -Wshadow
    -fno-exceptions -fno-rtti
    # Assertion reports name the file by its path in the repository.
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
    ${ARG_OPTIONS})
  set(assume ${POLY1305_ASSUME_AVX2})
  if(ARG_SCALAR_ONLY)
    set(assume OFF)
  endif()
  target_compile_definitions(${name} PUBLIC POLY1305_ASSUME_AVX2=$<BOOL:${assume}>)
  # The vector paths: one line each.
  _poly1305_vector_path(${name} AVX2 poly1305_avx2.cpp)
  _poly1305_vector_path(${name} AVX512IFMA poly1305_avx512ifma.cpp)
endfunction()

# A vector path's file joins NAME with its own flags where this compiler
# builds it (and NAME is not SCALAR_ONLY); POLY1305_<PATH> says whether it did.
macro(_poly1305_vector_path name path file)
  set(built ${POLY1305_HAVE_${path}})
  if(ARG_SCALAR_ONLY)
    set(built OFF)
  endif()
  target_compile_definitions(${name} PUBLIC POLY1305_${path}=$<BOOL:${built}>)
  if(built)
    target_sources(${name} PRIVATE ${dir}/${file})
    set_property(SOURCE ${dir}/${file} PROPERTY COMPILE_OPTIONS ${POLY1305_${path}_FLAGS})
  endif()
endmacro()
