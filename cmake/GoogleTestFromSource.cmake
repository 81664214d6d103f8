# GoogleTest for a cross build. The distribution's GoogleTest libraries are
# built for the build machine, so the sources that libgtest-dev installs are
# compiled here for the target. EXCLUDE_FROM_ALL keeps it to the libraries the
# tests link (gtest, gtest_main, gmock), and they are built without
# optimisation: compiling them is most of a cross build's time, and the tests'
# running time under emulation is spent in the library and the reference
# arithmetic, not in GoogleTest.
set(POLY1305_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources for cross builds (Debian's libgtest-dev installs them here)")
if(NOT EXISTS "${POLY1305_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "poly1305: a cross build compiles GoogleTest from source, but "
                      "${POLY1305_GOOGLETEST_SOURCE} has none (install libgtest-dev)")
endif()
set(BUILD_GMOCK ON)
set(INSTALL_GTEST OFF)
add_subdirectory("${POLY1305_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main gmock)
  target_compile_options(${target} PRIVATE -O0)
endforeach()
