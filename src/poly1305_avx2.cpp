// The AVX2 path: Poly1305 on four blocks at once in AVX2 registers.
//
// This is the only file built with -mavx2; nothing in it runs unless the
// dispatch (dispatch.cpp) has found AVX2 usable, or the build fixed the path.
//
// Method. For blocks m1..mn (n = 4g) and entry accumulator h, the tag needs
//   h' = (h + m1) r^n + m2 r^(n-1) + ... + mn r.
// Four accumulators run side by side, lane j taking every fourth block:
//   H = (h + m1, m2, m3, m4), then H = H * r^4 + (next four blocks), g - 1
// times, and finally h' = H0 r^4 + H1 r^3 + H2 r^2 + H3 r. All four lanes
// share one multiplier r^4 in the loop; the last step multiplies each lane by
// its own power and adds the lanes. The loop takes two groups per round,
// H = H * r^8 + (group a) * r^4 + (group b), so that one carry chain serves
// eight blocks (measured: about a fifth faster than one chain per group).
// The powers are computed on each call, in the lanes.
//
// Numbers are five limbs of radix 2^26, one limb per register, each lane a
// 64-bit element whose low 32 bits feed the 32 x 32 -> 64-bit multiplier
// (vpmuludq). Since 2^130 = 5 (mod p), a product of limbs i and j with
// i + j >= 5 lands on limb i + j - 5 times 5, so the multiplier limbs 1..4
// are also kept times 5.
//
// Bounds (B = 5 * 2^25 = 2^27 + 2^25): every accumulator limb entering a
// multiplication is below B; multiplier limbs (powers of r) are below 2^26,
// or 2^26 + 2^10 for limb 1 of a computed power, and times 5 below 5 times
// that. A product is then below 25 * 2^51 * (1 + 2^-16) and a sum of five
// below 125 * 2^51 * (1 + 2^-16) < 2^58, far inside 64 bits.
//
// Constant time: the loop count depends only on the length; there are no
// branches or table lookups on data. Lanes are filled with broadcasts and
// blends (no vmovq between registers, which Valgrind 3.19 cannot run, so
// programs using the library stay checkable under memcheck). The state left
// behind is the ordinary 32-bit-limb accumulator with h[4] <= 4, which any
// other path continues.
#include <immintrin.h>

#include "internal.h"
#include "paths.h"

namespace poly1305 {
namespace {

constexpr std::size_t kGroupBytes = 4 * kBlockSize;  // a group: four blocks, one per lane
constexpr std::uint64_t kMask26 = (std::uint64_t{1} << 26) - 1;

struct Limbs5 {
    __m256i v[5];
};

inline __m256i times5(__m256i x) {
    return _mm256_add_epi64(x, _mm256_slli_epi64(x, 2));  // x < 2^34 in use: 5x < 2^37
}

// Four blocks, 64 bytes from p, as radix-2^26 limbs. Lanes hold blocks in
// the order 0, 2, 1, 3 (what the in-lane unpacks give); the final step
// multiplies each lane by the power its block needs, so the order is free.
// Exit: limbs 0..3 below 2^26, limb 4 below 2^24 + 2^24 = 2^25 (the pad bit
// 2^128 is bit 24 of limb 4).
inline Limbs5 load_group(const std::uint8_t *p) {
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));       // lo0 hi0 lo1 hi1
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));  // lo2 hi2 lo3 hi3
    const __m256i lo = _mm256_unpacklo_epi64(a, b);  // lo0 lo2 lo1 lo3: bits 0..63 of each block
    const __m256i hi = _mm256_unpackhi_epi64(a, b);  // bits 64..127
    Limbs5 m;
    m.v[0] = _mm256_and_si256(lo, mask);
    m.v[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    m.v[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
    m.v[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    m.v[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
    return m;
}

// A multiplier y in every form the products need: its limbs r[i] (below
// 2^26 + 2^10) and s[i] = 5 r[i] (s[0] unused).
struct Multiplier {
    __m256i r[5], s[5];
};

// d += x * y, no carries. Entry: x limbs < B, y as above; the products add
// below 125 * 2^51 * (1 + 2^-16) < 2^58 to whatever d held. Each output limb is summed on its own
// so that few products are live at once.
inline void multiply_add(Limbs5 &d, const Limbs5 &x, const Multiplier &y) {
    const __m256i *h = x.v;
    const __m256i *r = y.r, *s = y.s;
    d.v[0] = _mm256_add_epi64(d.v[0], _mm256_mul_epu32(h[0], r[0]));
    d.v[0] = _mm256_add_epi64(d.v[0], _mm256_mul_epu32(h[1], s[4]));
    d.v[0] = _mm256_add_epi64(d.v[0], _mm256_mul_epu32(h[2], s[3]));
    d.v[0] = _mm256_add_epi64(d.v[0], _mm256_mul_epu32(h[3], s[2]));
    d.v[0] = _mm256_add_epi64(d.v[0], _mm256_mul_epu32(h[4], s[1]));
    d.v[1] = _mm256_add_epi64(d.v[1], _mm256_mul_epu32(h[0], r[1]));
    d.v[1] = _mm256_add_epi64(d.v[1], _mm256_mul_epu32(h[1], r[0]));
    d.v[1] = _mm256_add_epi64(d.v[1], _mm256_mul_epu32(h[2], s[4]));
    d.v[1] = _mm256_add_epi64(d.v[1], _mm256_mul_epu32(h[3], s[3]));
    d.v[1] = _mm256_add_epi64(d.v[1], _mm256_mul_epu32(h[4], s[2]));
    d.v[2] = _mm256_add_epi64(d.v[2], _mm256_mul_epu32(h[0], r[2]));
    d.v[2] = _mm256_add_epi64(d.v[2], _mm256_mul_epu32(h[1], r[1]));
    d.v[2] = _mm256_add_epi64(d.v[2], _mm256_mul_epu32(h[2], r[0]));
    d.v[2] = _mm256_add_epi64(d.v[2], _mm256_mul_epu32(h[3], s[4]));
    d.v[2] = _mm256_add_epi64(d.v[2], _mm256_mul_epu32(h[4], s[3]));
    d.v[3] = _mm256_add_epi64(d.v[3], _mm256_mul_epu32(h[0], r[3]));
    d.v[3] = _mm256_add_epi64(d.v[3], _mm256_mul_epu32(h[1], r[2]));
    d.v[3] = _mm256_add_epi64(d.v[3], _mm256_mul_epu32(h[2], r[1]));
    d.v[3] = _mm256_add_epi64(d.v[3], _mm256_mul_epu32(h[3], r[0]));
    d.v[3] = _mm256_add_epi64(d.v[3], _mm256_mul_epu32(h[4], s[4]));
    d.v[4] = _mm256_add_epi64(d.v[4], _mm256_mul_epu32(h[0], r[4]));
    d.v[4] = _mm256_add_epi64(d.v[4], _mm256_mul_epu32(h[1], r[3]));
    d.v[4] = _mm256_add_epi64(d.v[4], _mm256_mul_epu32(h[2], r[2]));
    d.v[4] = _mm256_add_epi64(d.v[4], _mm256_mul_epu32(h[3], r[1]));
    d.v[4] = _mm256_add_epi64(d.v[4], _mm256_mul_epu32(h[4], r[0]));
}

// One carry from limb i into limb j (times 5 when it wraps from 4 to 0).
inline void carry(Limbs5 &d, int i, int j) {
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    const __m256i c = _mm256_srli_epi64(d.v[i], 26);
    d.v[i] = _mm256_and_si256(d.v[i], mask);
    d.v[j] = _mm256_add_epi64(d.v[j], j == 0 ? times5(c) : c);
}

// Brings the limbs of a product sum back under 2^26 (almost) with the chain
// 0->1->2->3->4->0->1. Entry: d[k] < 2^59.
//   0->1 .. 3->4: d0..d3 < 2^26; each carry < 2^33 + 2, so d4 < 2^59 + 2^34
//   4->0:         d4 < 2^26; carry < 2^33.1, times 5 < 2^35.5: d0 < 2^26 + 2^35.5
//   0->1:         d0 < 2^26; d1 < 2^26 + 2^9.5 + 1
// Exit: d0, d2, d3, d4 < 2^26, d1 < 2^26 + 2^10. Adding a block (limbs
// < 2^26, top < 2^25) leaves every limb below 2^27 + 2^10 < B.
inline void carry_product(Limbs5 &d) {
    carry(d, 0, 1);
    carry(d, 1, 2);
    carry(d, 2, 3);
    carry(d, 3, 4);
    carry(d, 4, 0);
    carry(d, 0, 1);
}

inline std::uint64_t lane_sum(__m256i x) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

// y's limbs times 5 beside them.
inline Multiplier with_times5(const Limbs5 &y) {
    Multiplier m;
    for (int i = 0; i < 5; ++i) {
        m.r[i] = y.v[i];
        m.s[i] = times5(y.v[i]);
    }
    return m;
}

inline Limbs5 product(const Limbs5 &x, const Limbs5 &y) {
    Limbs5 d = {};
    multiply_add(d, x, with_times5(y));
    carry_product(d);
    return d;
}

inline Limbs5 broadcast_lane0(const Limbs5 &x) {
    Limbs5 b;
    for (int i = 0; i < 5; ++i) b.v[i] = _mm256_permute4x64_epi64(x.v[i], 0);
    return b;
}

}  // namespace

void absorb_blocks_avx2(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                        std::size_t n) {
    std::size_t groups = n / 4;  // n is a positive multiple of four blocks
    if (groups == 0) return;     // never so from the dispatch; a branch on the length only
    // The powers of r, two products in the lanes, and r^8 from a third when
    // there are two groups or more to absorb (no table is kept in the
    // context; see internal.h). r < 2^124 in radix 2^26 has limbs < 2^26.
    // Every product leaves limbs below 2^26 except limb 1, below 2^26 + 2^10;
    // as a multiplier such a limb makes each product at most 1 + 2^-16 times
    // the bound above, and a sum of five stays below 125 * 2^51 * (1 + 2^-16)
    // < 2^58. As a multiplicand it is below B.
    const std::uint64_t rl[5] = {
        r[0] & kMask26,
        (r[0] >> 26 | static_cast<std::uint64_t>(r[1]) << 6) & kMask26,
        (r[1] >> 20 | static_cast<std::uint64_t>(r[2]) << 12) & kMask26,
        (r[2] >> 14 | static_cast<std::uint64_t>(r[3]) << 18) & kMask26,
        r[3] >> 8,
    };
    Limbs5 x, y;
    for (int i = 0; i < 5; ++i) {
        const long long one = i == 0 ? 1 : 0, ri = static_cast<long long>(rl[i]);
        x.v[i] = _mm256_set1_epi64x(ri);                                  // r, r, r, r
        y.v[i] = _mm256_blend_epi32(x.v[i], _mm256_set1_epi64x(one), 0xc0);  // r, r, r, 1
    }
    const Limbs5 square = product(x, y);                  // r^2, r^2, r^2, r
    for (int i = 0; i < 5; ++i) {
        const long long one = i == 0 ? 1 : 0, ri = static_cast<long long>(rl[i]);
        // r^2 from lane 0 of square, then 1, r, 1.
        const __m256i one_r = _mm256_blend_epi32(_mm256_set1_epi64x(one), _mm256_set1_epi64x(ri), 0x30);
        y.v[i] = _mm256_blend_epi32(one_r, square.v[i], 0x03);
    }
    const Limbs5 powers = product(square, y);             // r^4, r^2, r^3, r
    const Limbs5 r4 = broadcast_lane0(powers);
    const Multiplier m4 = with_times5(r4);

    // h (32-bit limbs, h[4] < 8) in radix 2^26 in lane 0: limbs 0..3 below
    // 2^26, limb 4 below 2^24 + 7 * 2^24 = 2^27. Adding the first block gives
    // limbs below 2^27 and a top limb below 2^27 + 2^25 = B.
    const std::uint64_t a[5] = {
        h[0] & kMask26,
        (h[0] >> 26 | static_cast<std::uint64_t>(h[1]) << 6) & kMask26,
        (h[1] >> 20 | static_cast<std::uint64_t>(h[2]) << 12) & kMask26,
        (h[2] >> 14 | static_cast<std::uint64_t>(h[3]) << 18) & kMask26,
        h[3] >> 8 | static_cast<std::uint64_t>(h[4]) << 24,
    };
    Limbs5 acc = load_group(data);
    for (int i = 0; i < 5; ++i) {
        const __m256i in_lane0 = _mm256_blend_epi32(_mm256_setzero_si256(),
                                                    _mm256_set1_epi64x(static_cast<long long>(a[i])), 0x03);
        acc.v[i] = _mm256_add_epi64(acc.v[i], in_lane0);
    }
    data += kGroupBytes;
    --groups;

    // Two groups per round: acc = acc * r^8 + (group a) * r^4 + group b,
    // then one carry chain. acc limbs < B and group a limbs < 2^26 (top
    // < 2^25), so the sum is below 2^58 + 25 * 2^52 * (1 + 2^-16) + 2^26
    // < 2^59. The branch and the trip count depend on the length only.
    if (groups >= 2) {
        const Multiplier m8 = with_times5(product(r4, r4));
        for (; groups >= 2; groups -= 2, data += 2 * kGroupBytes) {
            Limbs5 d = load_group(data + kGroupBytes);
            multiply_add(d, acc, m8);
            multiply_add(d, load_group(data), m4);
            carry_product(d);
            acc = d;
        }
    }
    if (groups != 0) {  // an odd group: acc = acc * r^4 + group
        Limbs5 d = load_group(data);
        multiply_add(d, acc, m4);
        carry_product(d);
        acc = d;
    }

    // Lanes hold blocks 0, 2, 1, 3 of each group: multiply them by r^4, r^2,
    // r^3, r^1, which is the lane order of powers. Entry limbs < B, so each
    // product limb sum is < 2^58 and the sum over four lanes is < 2^60.
    Limbs5 d = {};
    multiply_add(d, acc, with_times5(powers));
    std::uint64_t t[5];
    for (int i = 0; i < 5; ++i) {
        t[i] = lane_sum(d.v[i]);  // < 2^60
    }

    // Scalar carries: t1..t4 stay below 2^60 + 2^34; the wrap carry t4 >> 26
    // is below 2^34.1, times 5 below 2^36.5, so t0 < 2^26 + 2^36.5, and its
    // carry leaves t1 < 2^26 + 2^11. The value is below 2^130 + 2^37.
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

    // Back to 32-bit limbs: every partial sum is below 2^53; the value is
    // below 2^130 + 2^37, so h[4] <= 4 as after a scalar multiplication.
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

}  // namespace poly1305
