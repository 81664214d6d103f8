# Shared part of the cross toolchains for Debian's g++-<triple> packages: the
# including file sets POLY1305_CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and
# POLY1305_CROSS_QEMU, the qemu-user binary for that processor.
#
# Debian's cross compilers already search /usr/<triple> for headers and
# libraries, so no --sysroot is passed; the same directory is the root that
# find_* searches, and qemu-user's -L prefix, where it finds the target's
# dynamic loader and C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${POLY1305_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${POLY1305_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${POLY1305_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test program of the target through the emulator. The
# library path keeps the target's loader away from the build machine's
# /etc/ld.so.cache: on x86-64 with 32-bit x86 libraries installed (libc6-i386)
# that cache leads an i686 program to /lib32/libc.so.6, another build of the C
# library than the cross loader's, and its forked children hang under qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR ${POLY1305_CROSS_QEMU} -L /usr/${POLY1305_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${POLY1305_CROSS_TRIPLE}/lib)
