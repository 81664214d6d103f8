// Radix 2^26 for the NEON row's 32 x 32 -> 64-bit multipliers
// (poly1305_neon.cpp; the AVX2 row keeps its own copy in 64-bit words: through
// these helpers GCC 12 schedules its set-up worse, 1.05 of the time of a
// 512-byte message on Zen 5): the ordinary accumulator and r cut
// into five limbs of 26 bits, and the rows' last five sums, the lanes added,
// back to the ordinary accumulator. Each includer gets its own copy (internal
// linkage), so that no file built with other flags lends it its code.
#ifndef POLY1305_RADIX26_H
#define POLY1305_RADIX26_H

#include <cstdint>

namespace poly1305 {
namespace {

constexpr std::uint32_t kMask26 = (std::uint32_t{1} << 26) - 1;

struct Radix26 {
    std::uint32_t v[5];
};

// The number w[0] + w[1] 2^32 + w[2] 2^64 + w[3] 2^96 + top 2^128 (top < 8)
// as limbs of 26 bits: limbs 0..3 below 2^26, limb 4 below 2^24 + top 2^24
// (r: top 0, below 2^24 as r < 2^124; an accumulator, h[4] < 8: below 2^27).
inline Radix26 to_radix26(const std::uint32_t w[4], std::uint32_t top) {
    return {{
        w[0] & kMask26,
        (w[0] >> 26 | w[1] << 6) & kMask26,
        (w[1] >> 20 | w[2] << 12) & kMask26,
        (w[2] >> 14 | w[3] << 18) & kMask26,
        w[3] >> 8 | top << 24,
    }};
}

// h, the ordinary accumulator with h[4] <= 4, from t0 + t1 2^26 + t2 2^52 +
// t3 2^78 + t4 2^104 modulo p, each t_k below 2^60 (t is used up). Carries
// 0 -> 1 -> 2 -> 3 -> 4 leave t0..t3 below 2^26 and t1..t4 below 2^60 +
// 2^34; the wrap carry t4 >> 26 is below 2^34.1, times 5 below 2^36.5, so
// t0 < 2^26 + 2^36.5 and t4 < 2^26. The last carry, 0 -> 1, leaves t1 <
// 2^26 + 2^11; the value does not need it (the conversion adds t0 as a
// 64-bit number), but without it GCC 12 gathers the stores of h[0..3] into
// one vector store, through moves that make the NEON row's finish 6 cycles
// longer (bench/mca.py). The value is below 2^130 + 2^37 < 5 * 2^128, so
// h[4] <= 4 as after a scalar multiplication.
inline void from_radix26_sums(std::uint64_t t[5], std::uint32_t h[5]) {
    t[1] += t[0] >> 26;
    t[0] &= kMask26;
    t[2] += t[1] >> 26;
    t[1] &= kMask26;
    t[3] += t[2] >> 26;
    t[2] &= kMask26;
    t[4] += t[3] >> 26;
    t[3] &= kMask26;
    t[0] += (t[4] >> 26) * 5;
    t[4] &= kMask26;
    t[1] += t[0] >> 26;
    t[0] &= kMask26;

    // Back to 32-bit limbs: every partial sum is below 2^53.
    std::uint64_t w = t[0] + (t[1] << 26);
    h[0] = static_cast<std::uint32_t>(w);
    w = (w >> 32) + (t[2] << 20);
    h[1] = static_cast<std::uint32_t>(w);
    w = (w >> 32) + (t[3] << 14);
    h[2] = static_cast<std::uint32_t>(w);
    w = (w >> 32) + (t[4] << 8);
    h[3] = static_cast<std::uint32_t>(w);
    h[4] = static_cast<std::uint32_t>(w >> 32);
}

}  // namespace
}  // namespace poly1305

#endif
