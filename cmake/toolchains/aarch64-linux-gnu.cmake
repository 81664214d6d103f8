# aarch64-linux-gnu (64-bit little-endian ARM), run under qemu-aarch64.
set(POLY1305_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(POLY1305_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
