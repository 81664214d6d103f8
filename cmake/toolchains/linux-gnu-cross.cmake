# The cross presets' toolchain, for Debian's g++-<triple> packages: the
# preset names the processor (POLY1305_CROSS_PROCESSOR: s390x, aarch64,
# i686), whose triple is <processor>-linux-gnu, and the qemu-user binary
# that runs its programs (POLY1305_CROSS_QEMU, by default qemu-<processor>),
# with /usr/<triple> as its -L prefix, where it finds the target's dynamic
# loader and C library.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POLY1305_CROSS_PROCESSOR POLY1305_CROSS_QEMU)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${POLY1305_CROSS_PROCESSOR})
set(triple ${POLY1305_CROSS_PROCESSOR}-linux-gnu)
if(NOT POLY1305_CROSS_QEMU)
  set(POLY1305_CROSS_QEMU qemu-${POLY1305_CROSS_PROCESSOR})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# ctest runs every test program of the target through the emulator. The
# library path keeps the target's loader away from the build machine's
# /etc/ld.so.cache: on x86-64 with 32-bit x86 libraries installed (libc6-i386)
# that cache leads an i686 program to /lib32/libc.so.6, another build of the C
# library than the cross loader's, and its forked children hang under qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR ${POLY1305_CROSS_QEMU} -L /usr/${triple} -E LD_LIBRARY_PATH=/usr/${triple}/lib)
