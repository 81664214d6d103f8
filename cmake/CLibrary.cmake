# The library for C and C++ programs, and its installation as a package.
# Included at the end of src/CMakeLists.txt, once _poly1305 is complete.
#
# libpoly1305.so.0 (libpoly1305.so.0.1.0, with the libpoly1305.so link for the
# linker); on Windows poly1305.dll with its import library libpoly1305.dll.a.
# It is the host's file under the name C programs expect: the same objects
# (poly1305_core), linked the same way, so it has the same five exports and
# needs the C library alone. `cmake --install` puts it into the prefix with
# poly1305.h, a CMake package (find_package(poly1305 CONFIG) gives the target
# poly1305::poly1305), the pkg-config file poly1305.pc and the licence.
#
# The x86-64-v3 and x86-64-v4 builds (src/CMakeLists.txt) go beside it as
# glibc-hwcaps/x86-64-v3/ and glibc-hwcaps/x86-64-v4/, under the same file
# names and SONAME: from glibc 2.33 on, the dynamic loader looks in those
# subdirectories of each directory it searches, first for the highest level
# this processor and system support, so a program linked the usual way maps
# the best build it can run and the generic file elsewhere. The build tree
# holds them the same way (src/glibc-hwcaps/).
#
# No loader level names AVX-512 IFMA, so the avx512ifma build is linked by a
# name of its own instead: libpoly1305-avx512ifma.so.0, in LIBDIR beside the
# generic file, with poly1305_avx512ifma.h (its start-up check), the
# package's component avx512ifma (find_package(poly1305 COMPONENTS
# avx512ifma) gives the target poly1305::avx512ifma) and the pkg-config
# file poly1305-avx512ifma.pc. Such builds (POLY1305_BUILD_<name>_C_NAME
# other than poly1305) are the package's components.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Each build's library: the link of _poly1305, copied (the build's core
# objects and any system library, msvcrt on Windows; the link options and
# the linker language).
set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/poly1305")
set(components "")
foreach(build IN LISTS POLY1305_BUILDS)
  set(target ${POLY1305_BUILD_${build}_C_LIBRARY})
  if(NOT target)
    continue()
  endif()
  add_library(${target} SHARED)
  poly1305_link_like_host(${target} ${POLY1305_BUILD_${build}_CORE})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${POLY1305_BUILD_${build}_C_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT POLY1305_BUILD_${build}_C_NAME STREQUAL "poly1305")
    # A component: the file and its links in LIBDIR, its own exported target.
    list(APPEND components ${build})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${build})
    target_include_directories(${target} INTERFACE
      "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>"
      "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    install(TARGETS ${target} EXPORT poly1305-${build}Targets LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
    install(EXPORT poly1305-${build}Targets NAMESPACE poly1305:: DESTINATION "${config_dir}")
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/poly1305_${build}.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  elseif(NOT build STREQUAL "generic")
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/glibc-hwcaps/${build}")
    # The loader needs the file and its SONAME link; the link for the linker
    # stays with the generic file.
    install(TARGETS ${target} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/glibc-hwcaps/${build}" NAMELINK_SKIP)
  endif()
endforeach()
if(WIN32)
  # poly1305.dll, as Windows names libraries; the import library keeps the
  # toolchain's name (libpoly1305.dll.a with MinGW, poly1305.lib with MSVC).
  set_target_properties(poly1305 PROPERTIES PREFIX "")
endif()
target_include_directories(poly1305 INTERFACE
  "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

install(TARGETS poly1305 EXPORT poly1305Targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/poly1305.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# The licence, where distributions keep a package's documents (share/doc/poly1305/).
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(EXPORT poly1305Targets NAMESPACE poly1305:: DESTINATION "${config_dir}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/poly1305Config.cmake.in"
  "${PROJECT_BINARY_DIR}/cmake/poly1305Config.cmake" INSTALL_DESTINATION "${config_dir}")
# The SONAME carries the major version: any 0.x satisfies a request for 0.y, y <= x.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/poly1305ConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/cmake/poly1305Config.cmake"
              "${PROJECT_BINARY_DIR}/cmake/poly1305ConfigVersion.cmake"
  DESTINATION "${config_dir}")

# poly1305.pc finds the prefix from its own place (${pcfiledir}), so the
# installed tree may be moved or installed with --prefix and DESTDIR.
# pkg-config escapes a space in ${pcfiledir} itself; one in an absolute path
# written here is escaped the same way (`\ `), or the flags would cut the path.
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${pc_dir}")
  string(REPLACE " " "\\ " POLY1305_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/root/${pc_dir}" "/root")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(POLY1305_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    string(REPLACE " " "\\ " POLY1305_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(POLY1305_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# One file for the generic library, one for each component's, named as the
# library: poly1305.pc (-lpoly1305), poly1305-avx512ifma.pc.
foreach(build generic ${components})
  set(POLY1305_PC_NAME ${POLY1305_BUILD_${build}_C_NAME})
  set(POLY1305_PC_DESCRIPTION "${PROJECT_DESCRIPTION} (RFC 8439 section 2.5) behind a plain C ABI")
  if(NOT build STREQUAL "generic")
    string(APPEND POLY1305_PC_DESCRIPTION ", the ${build} build (check with poly1305_${build}.h first)")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/poly1305.pc.in" "${PROJECT_BINARY_DIR}/cmake/${POLY1305_PC_NAME}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/cmake/${POLY1305_PC_NAME}.pc" DESTINATION "${pc_dir}")
endforeach()
