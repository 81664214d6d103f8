// Little-endian conversions between bytes and 32-bit words.
//
// Every key half, message block and tag crosses between bytes and words here,
// byte 0 least significant, whatever the processor's own byte order and with
// no alignment asked of the buffer. On little-endian targets a word is copied
// as it stands (a fixed-size memcpy, which compilers make one unaligned load or
// store); elsewhere it is put together byte by byte. GCC does not merge the
// byte stores into one, so the tag would otherwise be written a byte at a time.
#ifndef POLY1305_ENDIANESS_H
#define POLY1305_ENDIANESS_H

#include <cstdint>
#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define POLY1305_LITTLE_ENDIAN 1
#else
#define POLY1305_LITTLE_ENDIAN 0
#endif

namespace poly1305 {

inline std::uint32_t load_u32_le(const std::uint8_t *p) {
#if POLY1305_LITTLE_ENDIAN
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
#else
    return static_cast<std::uint32_t>(p[0]) |
           static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
#endif
}

inline void store_u32_le(std::uint8_t *p, std::uint32_t v) {
#if POLY1305_LITTLE_ENDIAN
    std::memcpy(p, &v, sizeof v);
#else
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
#endif
}

}  // namespace poly1305

#endif
