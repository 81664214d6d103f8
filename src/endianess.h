// Little-endian conversions between bytes and 32-bit words.
//
// Every key half, message block and tag crosses between bytes and words here,
// byte 0 least significant, whatever the processor's own byte order and with
// no alignment asked of the buffer. Compilers turn the shifts into a single
// load or store on little-endian targets that allow unaligned access.
#ifndef POLY1305_ENDIANESS_H
#define POLY1305_ENDIANESS_H

#include <cstdint>

namespace poly1305 {

inline std::uint32_t load_u32_le(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) |
           static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_u32_le(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace poly1305

#endif
