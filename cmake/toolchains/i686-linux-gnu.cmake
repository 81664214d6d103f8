# i686-linux-gnu (32-bit x86: size_t and pointers are 32 bits wide), run under qemu-i386.
set(POLY1305_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(POLY1305_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
