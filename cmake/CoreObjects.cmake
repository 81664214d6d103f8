# The rows of the table of paths (src/rows.cmake) and the core's objects.
#
# poly1305_row(NAME ...), called by src/rows.cmake, records one row in the
# caller's scope: POLY1305_ROWS lists the names in table order, and
# POLY1305_ROW_<name>_{SOURCE,FLAGS,NEEDS,MIN_BYTES,STRIDE,VECTOR,SIMDE,BUILT}
# describe each (BUILT: this compiler, target and set of options build it;
# SIMDE: the tests may build it through SIMDe where it is not built).
include(CheckCXXSourceCompiles)
option(POLY1305_VECTOR_ROWS "Build the vector rows (those marked VECTOR in src/rows.cmake) where the compiler can" ON)
function(poly1305_row name)
  cmake_parse_arguments(ARG "VECTOR;SIMDE_FOR_TESTS" "SOURCE;NEEDS;MIN_BYTES;STRIDE;CHECK;NOT_FOR_WINDOWS" "FLAGS;WANT" ${ARGN})
  set(built ON)
  set(why "")
  if(ARG_VECTOR AND NOT POLY1305_VECTOR_ROWS)
    set(built OFF)
    set(why " (POLY1305_VECTOR_ROWS is OFF)")
  endif()
  if(ARG_WANT)
    list(GET ARG_WANT 0 option)
    list(GET ARG_WANT 1 help)
    option(${option} "Build ${help} where the compiler can" ON)
    if(built AND NOT ${option})
      set(built OFF)
      set(why " (${option} is OFF)")
    endif()
  endif()
  if(built AND ARG_NOT_FOR_WINDOWS AND WIN32)
    set(built OFF)
    set(why " (not for Windows: ${ARG_NOT_FOR_WINDOWS})")
  endif()
  if(built AND ARG_CHECK)
    string(MAKE_C_IDENTIFIER "POLY1305_COMPILER_BUILDS_${name}" result)
    string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${ARG_FLAGS}")
    check_cxx_source_compiles("${${ARG_CHECK}}" ${result})
    if(NOT ${result})
      set(built OFF)
      set(why " (the compiler cannot build it for this target)")
    endif()
  endif()
  message(STATUS "poly1305: row ${name}: ${built}${why}")
  set(prefix POLY1305_ROW_${name})
  set(POLY1305_ROWS ${POLY1305_ROWS} ${name} PARENT_SCOPE)
  set(${prefix}_SOURCE ${ARG_SOURCE} PARENT_SCOPE)
  set(${prefix}_FLAGS ${ARG_FLAGS} PARENT_SCOPE)
  set(${prefix}_NEEDS ${ARG_NEEDS} PARENT_SCOPE)
  set(${prefix}_MIN_BYTES ${ARG_MIN_BYTES} PARENT_SCOPE)
  set(${prefix}_STRIDE ${ARG_STRIDE} PARENT_SCOPE)
  set(${prefix}_VECTOR ${ARG_VECTOR} PARENT_SCOPE)
  set(${prefix}_SIMDE ${ARG_SIMDE_FOR_TESTS} PARENT_SCOPE)
  set(${prefix}_BUILT ${built} PARENT_SCOPE)
endfunction()

# Every variable the rows set, for handing them up a scope.
function(poly1305_row_variables out)
  set(vars POLY1305_ROWS)
  foreach(row IN LISTS POLY1305_ROWS)
    foreach(field SOURCE FLAGS NEEDS MIN_BYTES STRIDE VECTOR SIMDE BUILT)
      list(APPEND vars POLY1305_ROW_${row}_${field})
    endforeach()
  endforeach()
  set(${out} ${vars} PARENT_SCOPE)
endfunction()

# The rows that this build does not have but that its tests compile through
# SIMDe (SIMDE_FOR_TESTS in src/rows.cmake; Debian's libsimde-dev), which
# gives the intrinsics of other processors (Advanced SIMD) as portable code:
# POLY1305_SIMDE_ROWS, empty where there are none or SIMDe is missing
# (POLY1305_SIMDE_MISSING names them then). Only the tests' cores
# (THROUGH_SIMDE) have them; no shipped file does. On x86-64 only: the
# natively checked builds (fuzzer, memcheck, MemorySanitizer) are there, and
# the cross targets run the rows of their own processor.
function(poly1305_simde_rows)
  set(rows "")
  set(missing "")
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(POLY1305_SIMDE_ROWS "" PARENT_SCOPE)
    set(POLY1305_SIMDE_MISSING "" PARENT_SCOPE)
    return()
  endif()
  find_path(POLY1305_SIMDE_INCLUDE simde/arm/neon.h)
  foreach(row IN LISTS POLY1305_ROWS)
    if(POLY1305_ROW_${row}_SIMDE AND NOT POLY1305_ROW_${row}_BUILT)
      if(POLY1305_SIMDE_INCLUDE)
        list(APPEND rows ${row})
      else()
        list(APPEND missing ${row})
      endif()
    endif()
  endforeach()
  set(POLY1305_SIMDE_ROWS ${rows} PARENT_SCOPE)
  set(POLY1305_SIMDE_MISSING ${missing} PARENT_SCOPE)
endfunction()

# poly1305_core_objects(NAME [SCALAR_ONLY] [THROUGH_SIMDE] [ASSUME feature...] [OPTIONS option...])
# The authenticator's objects as an OBJECT library NAME, with every setting
# the shipped library is built with: each built row's file with the flags
# only that file gets, the dispatch, and the C++ table of these rows
# (poly1305_rows.h, for paths.h). SCALAR_ONLY leaves out the vector rows
# (VECTOR in src/rows.cmake), as the no-vector preset does; ASSUME names Features (paths.h) the build takes
# for granted (kAssumedFeatures), so that their rows run without a question
# and the question asks only the rest; dispatch.cpp checks, when compiling,
# that they are what the built rows need or part of it. The builds of
# src/CMakeLists.txt (generic, x86-64-v3, x86-64-v4, avx512ifma), the
# constant-time check's copy with debug information (OPTIONS -g) and the
# benchmark's copy without vector rows (SCALAR_ONLY) all come from here, and
# differ in nothing else. THROUGH_SIMDE, for tests only, adds the rows of
# POLY1305_SIMDE_ROWS, each file compiled with tests/simde first on its include
# path (its arm_neon.h is SIMDe's) instead of the row's FLAGS; the dispatch
# never takes them (their minimum is the largest size), so the core's
# dispatch stays the shipped one's and only a forced context runs them.
function(poly1305_core_objects name)
  cmake_parse_arguments(ARG "SCALAR_ONLY;THROUGH_SIMDE" "" "ASSUME;OPTIONS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src)
  add_library(${name} OBJECT ${dir}/dispatch.cpp)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}-rows)
  target_include_directories(${name} PUBLIC ${dir} ${generated})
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

  set(declarations "")
  set(rows "")
  foreach(row IN LISTS POLY1305_ROWS)
    set(prefix POLY1305_ROW_${row})
    set(built ${${prefix}_BUILT})
    if(ARG_SCALAR_ONLY AND ${prefix}_VECTOR)
      set(built OFF)
    endif()
    string(MAKE_C_IDENTIFIER "absorb_blocks_${row}" entry)
    set(flags ${${prefix}_FLAGS})
    set(min_bytes ${${prefix}_MIN_BYTES})
    if(ARG_THROUGH_SIMDE AND row IN_LIST POLY1305_SIMDE_ROWS)
      set(built ON)
      set(flags -isystem ${PROJECT_SOURCE_DIR}/tests/simde)
      set(min_bytes "static_cast<std::size_t>(-1)")
    endif()
    set(fields "${${prefix}_NEEDS}, ${min_bytes}, ${${prefix}_STRIDE}")
    if(built)
      target_sources(${name} PRIVATE ${dir}/${${prefix}_SOURCE})
      if(flags)
        set_property(SOURCE ${dir}/${${prefix}_SOURCE} PROPERTY COMPILE_OPTIONS ${flags})
      endif()
      string(APPEND declarations "void ${entry}(std::uint32_t h[5], const std::uint32_t r[4], "
                                 "const std::uint8_t *data, std::size_t n);\n")
      string(APPEND rows "    {\"${row}\", true, ${entry}, ${fields}},\n")
    else()
      string(APPEND rows "    {\"${row}\", false, nullptr, ${fields}},\n")
    endif()
  endforeach()
  list(JOIN ARG_ASSUME " | " assumed)
  if(NOT assumed)
    set(assumed 0)
  endif()
  file(CONFIGURE OUTPUT ${generated}/poly1305_rows.h @ONLY CONTENT [[
// The rows of this build of the core, slowest first: written by CMake
// (poly1305_core_objects, cmake/CoreObjects.cmake) from src/rows.cmake.
// paths.h includes it inside namespace poly1305 and says what the fields
// mean.
@declarations@
inline constexpr PathRow kPaths[] = {
@rows@};

// What this build takes for granted of the processor: rows that need only
// these run without a question.
constexpr std::uint32_t kAssumedFeatures = @assumed@;
]])
endfunction()
