// The NEON path: Poly1305 on four blocks at once in Advanced SIMD registers
// (64-bit ARM, where Advanced SIMD is always there: the row asks nothing).
//
// Method. For blocks m1..mn (n = 4g) and entry accumulator h, the tag needs
//   h' = (h + m1) r^n + m2 r^(n-1) + ... + mn r.
// Four accumulators run side by side, lane j taking every fourth block:
//   H = (h + m1, m2, m3, m4), then H = H * r^4 + (next four blocks), g - 1
// times, and finally h' = H0 r^4 + H1 r^3 + H2 r^2 + H3 r. The loop takes two
// groups per round, H = H * r^8 + (group a) * r^4 + (group b), so that one
// carry chain serves eight blocks and the products that do not wait for the
// carry (group a's) fill the multiply pipes while it runs: 100 multiplies a
// round, 12.5 a block, the floor of one vector multiply pipe (two pipes
// halve it). r^2, r^3 and r^4 are computed on each call, r^8 only where
// there are two groups or more.
//
// Numbers are five limbs of radix 2^26. A group keeps each limb in one
// register, the four blocks in its four 32-bit lanes, which feed the
// 32 x 32 -> 64-bit multiply-accumulates (umlal, umlal2) by element: all
// lanes share the multiplier, whose limbs sit in the lanes of three
// registers. Products sum in 64-bit lanes, two registers a limb. Since
// 2^130 = 5 (mod p), a product of limbs i and j with i + j >= 5 lands on limb
// i + j - 5 times 5, so the multiplier limbs 1..4 are also kept times 5.
//
// Bounds (B = 5 * 2^25 = 2^27 + 2^25): every accumulator limb entering a
// multiplication is below B; multiplier limbs (powers of r) are below 2^26,
// or 2^26 + 2^10 for a computed power, and times 5 below 5 times that
// (< 2^29, a 32-bit lane). A product is then below 25 * 2^51 * (1 + 2^-15)
// and a sum of ten below 2^59, inside 64 bits.
//
// Constant time: the loop count depends only on the length; there are no
// branches or table lookups on data, and the instructions used (multiplies,
// shifts, logic, permutes, loads) take the same time whatever the values.
// The state left behind is the ordinary 32-bit-limb accumulator with
// h[4] <= 4, which any other path continues.
#include <arm_neon.h>

#include "internal.h"
#include "paths.h"

namespace poly1305 {
namespace {

constexpr std::size_t kGroupBytes = 4 * kBlockSize;  // a group: four blocks, one per lane
constexpr std::uint32_t kMask26 = (std::uint32_t{1} << 26) - 1;

// Five limbs of four blocks, 32-bit lanes: block j in lane j.
struct Group {
    uint32x4_t v[5];
};

// Five 64-bit sums of four lanes: lanes 0 and 1 in lo, 2 and 3 in hi.
struct Sums {
    uint64x2_t lo[5], hi[5];
};

// A multiplier that every lane shares, limbs r0..r4 (below 2^26 + 2^10) and
// s1..s4 = 5 r1..5 r4, as lanes of three registers: a = r0 r1 r2 r3,
// b = r4 s1 s2 s3, c = s4 (lane 0).
struct Multiplier {
    uint32x4_t a, b, c;
};

// Five limbs of two numbers, one per 32-bit lane: the powers as they are
// computed.
struct Pair {
    uint32x2_t v[5];
};

inline uint32x4_t load_words(const std::uint8_t *p) {
    return vreinterpretq_u32_u8(vld1q_u8(p));  // byte loads: any alignment
}

// Four blocks, 64 bytes from p, as radix-2^26 limbs, block j in lane j: the
// 4 x 4 words transposed (trn1/trn2 on 32- then 64-bit elements), then each
// limb cut from two neighbouring words (shift and insert). The words are
// read little-endian (the row's check requires a little-endian target).
// Exit: limbs 0..3 below 2^26, limb 4 below 2^24 + 2^24 = 2^25 (the pad bit
// 2^128 is bit 24 of limb 4).
inline Group load_group(const std::uint8_t *p) {
    const uint32x4_t q0 = load_words(p), q1 = load_words(p + 16);
    const uint32x4_t q2 = load_words(p + 32), q3 = load_words(p + 48);
    const uint64x2_t t0 = vreinterpretq_u64_u32(vtrn1q_u32(q0, q1));  // b0w0 b1w0 b0w2 b1w2
    const uint64x2_t t1 = vreinterpretq_u64_u32(vtrn2q_u32(q0, q1));  // b0w1 b1w1 b0w3 b1w3
    const uint64x2_t t2 = vreinterpretq_u64_u32(vtrn1q_u32(q2, q3));  // b2w0 b3w0 b2w2 b3w2
    const uint64x2_t t3 = vreinterpretq_u64_u32(vtrn2q_u32(q2, q3));  // b2w1 b3w1 b2w3 b3w3
    const uint32x4_t w0 = vreinterpretq_u32_u64(vtrn1q_u64(t0, t2));  // word 0 of blocks 0..3
    const uint32x4_t w1 = vreinterpretq_u32_u64(vtrn1q_u64(t1, t3));
    const uint32x4_t w2 = vreinterpretq_u32_u64(vtrn2q_u64(t0, t2));
    const uint32x4_t w3 = vreinterpretq_u32_u64(vtrn2q_u64(t1, t3));
    const uint32x4_t mask = vdupq_n_u32(kMask26);
    Group m;
    m.v[0] = vandq_u32(w0, mask);
    m.v[1] = vandq_u32(vsriq_n_u32(vshlq_n_u32(w1, 6), w0, 26), mask);   // bits 26..51
    m.v[2] = vandq_u32(vsriq_n_u32(vshlq_n_u32(w2, 12), w1, 20), mask);  // bits 52..77
    m.v[3] = vandq_u32(vsriq_n_u32(vshlq_n_u32(w3, 18), w2, 14), mask);  // bits 78..103
    m.v[4] = vorrq_u32(vshrq_n_u32(w3, 8), vdupq_n_u32(1u << 24));     // bits 104..127, pad
    return m;
}

// d[k] += x * (lane L of q), in both halves; with kFirst, d[k] = x * (lane
// L of q).
template <bool kFirst, int L>
inline void mla(Sums &d, int k, uint32x4_t x, uint32x4_t q) {
    if (kFirst) {
        d.lo[k] = vmull_laneq_u32(vget_low_u32(x), q, L);
        d.hi[k] = vmull_high_laneq_u32(x, q, L);
    } else {
        d.lo[k] = vmlal_laneq_u32(d.lo[k], vget_low_u32(x), q, L);
        d.hi[k] = vmlal_high_laneq_u32(d.hi[k], x, q, L);
    }
}

// d += x * y (with kFirst, d = x * y), no carries. Entry: x limbs < B, y as
// above; the products add below 25 * 2^51 * (1 + 2^-15) * 5 < 2^58 to each
// limb of d. Each output limb is one chain of multiply-accumulates.
template <bool kFirst>
inline void multiply_add(Sums &d, const Group &x, const Multiplier &y) {
    const uint32x4_t *h = x.v;
    constexpr bool f = kFirst, m = false;
    mla<f, 0>(d, 0, h[0], y.a), mla<m, 0>(d, 0, h[1], y.c), mla<m, 3>(d, 0, h[2], y.b);
    mla<m, 2>(d, 0, h[3], y.b), mla<m, 1>(d, 0, h[4], y.b);
    mla<f, 1>(d, 1, h[0], y.a), mla<m, 0>(d, 1, h[1], y.a), mla<m, 0>(d, 1, h[2], y.c);
    mla<m, 3>(d, 1, h[3], y.b), mla<m, 2>(d, 1, h[4], y.b);
    mla<f, 2>(d, 2, h[0], y.a), mla<m, 1>(d, 2, h[1], y.a), mla<m, 0>(d, 2, h[2], y.a);
    mla<m, 0>(d, 2, h[3], y.c), mla<m, 3>(d, 2, h[4], y.b);
    mla<f, 3>(d, 3, h[0], y.a), mla<m, 2>(d, 3, h[1], y.a), mla<m, 1>(d, 3, h[2], y.a);
    mla<m, 0>(d, 3, h[3], y.a), mla<m, 0>(d, 3, h[4], y.c);
    mla<f, 0>(d, 4, h[0], y.b), mla<m, 3>(d, 4, h[1], y.a), mla<m, 2>(d, 4, h[2], y.a);
    mla<m, 1>(d, 4, h[3], y.a), mla<m, 0>(d, 4, h[4], y.a);
}

// x + y, limb by limb.
inline Group add(const Group &x, const Group &y) {
    Group g;
    for (int k = 0; k < 5; ++k) g.v[k] = vaddq_u32(x.v[k], y.v[k]);
    return g;
}

// One carry from limb i into limb j of 64-bit lanes (times 5 when it wraps
// from 4 to 0).
inline void carry(uint64x2_t *d, int i, int j) {
    const uint64x2_t mask = vdupq_n_u64(kMask26);
    if (j == 0) {
        // 5 c = c + 4 c, where c = d[i] >> 26 and 4 c = (d[i] with its low 26
        // bits cleared) >> 24: two shift-and-adds (c < 2^34: 5c < 2^37).
        const uint64x2_t high = vbicq_u64(d[i], mask);
        d[0] = vsraq_n_u64(vsraq_n_u64(d[0], high, 26), high, 24);
    } else {
        d[j] = vsraq_n_u64(d[j], d[i], 26);
    }
    d[i] = vandq_u64(d[i], mask);
}

// Brings the limbs of a product sum back under 2^26 (almost), two carries at
// a time so that four steps make the chain: 0->1 and 3->4, 1->2 and 4->0,
// 2->3 and 0->1, 3->4. Entry: d[k] < 2^59.
//   0->1, 3->4: d0, d3 < 2^26; d1, d4 < 2^59 + 2^33
//   1->2, 4->0: d1, d4 < 2^26; d2 < 2^59 + 2^34; the wrap carry < 2^33.1,
//               times 5 < 2^35.5: d0 < 2^26 + 2^35.5
//   2->3, 0->1: d2, d0 < 2^26; d3 < 2^26 + 2^33.1, d1 < 2^26 + 2^9.5 + 1
//   3->4:       d3 < 2^26; d4 < 2^26 + 2^7.1 + 1
// Exit: d0, d2, d3 < 2^26, d1 < 2^26 + 2^10, d4 < 2^26 + 2^8.
inline void carry_chain(uint64x2_t *d) {
    carry(d, 0, 1), carry(d, 3, 4);
    carry(d, 1, 2), carry(d, 4, 0);
    carry(d, 2, 3), carry(d, 0, 1);
    carry(d, 3, 4);
}

// The carried sums back in 32-bit lanes (each limb is below 2^27): the low
// halves of the 64-bit lanes, in lane order.
inline Group narrow(Sums &d) {
    carry_chain(d.lo);
    carry_chain(d.hi);
    Group g;
    for (int k = 0; k < 5; ++k) {
        g.v[k] = vuzp1q_u32(vreinterpretq_u32_u64(d.lo[k]), vreinterpretq_u32_u64(d.hi[k]));
    }
    return g;
}

inline uint32x2_t times5(uint32x2_t x) {
    return vadd_u32(x, vshl_n_u32(x, 2));  // x < 2^26 + 2^10: 5x < 2^29
}

// The products x * y of two pairs, lane by lane, carried. Entry: limbs below
// 2^26 + 2^10, so each sum of five products is below 2^58. Exit as the carry
// chain leaves it: limbs below 2^26 + 2^10.
inline Pair product(const Pair &x, const Pair &y) {
    uint32x2_t s[5];
    for (int i = 1; i < 5; ++i) s[i] = times5(y.v[i]);
    const uint32x2_t *a = x.v, *r = y.v;
    uint64x2_t d[5];
    d[0] = vmull_u32(a[0], r[0]);
    d[0] = vmlal_u32(d[0], a[1], s[4]);
    d[0] = vmlal_u32(d[0], a[2], s[3]);
    d[0] = vmlal_u32(d[0], a[3], s[2]);
    d[0] = vmlal_u32(d[0], a[4], s[1]);
    d[1] = vmull_u32(a[0], r[1]);
    d[1] = vmlal_u32(d[1], a[1], r[0]);
    d[1] = vmlal_u32(d[1], a[2], s[4]);
    d[1] = vmlal_u32(d[1], a[3], s[3]);
    d[1] = vmlal_u32(d[1], a[4], s[2]);
    d[2] = vmull_u32(a[0], r[2]);
    d[2] = vmlal_u32(d[2], a[1], r[1]);
    d[2] = vmlal_u32(d[2], a[2], r[0]);
    d[2] = vmlal_u32(d[2], a[3], s[4]);
    d[2] = vmlal_u32(d[2], a[4], s[3]);
    d[3] = vmull_u32(a[0], r[3]);
    d[3] = vmlal_u32(d[3], a[1], r[2]);
    d[3] = vmlal_u32(d[3], a[2], r[1]);
    d[3] = vmlal_u32(d[3], a[3], r[0]);
    d[3] = vmlal_u32(d[3], a[4], s[4]);
    d[4] = vmull_u32(a[0], r[4]);
    d[4] = vmlal_u32(d[4], a[1], r[3]);
    d[4] = vmlal_u32(d[4], a[2], r[2]);
    d[4] = vmlal_u32(d[4], a[3], r[1]);
    d[4] = vmlal_u32(d[4], a[4], r[0]);
    carry_chain(d);
    Pair p;
    for (int k = 0; k < 5; ++k) p.v[k] = vmovn_u64(d[k]);
    return p;
}

// The multiplier every lane shares, from lane L of a pair.
template <int L>
inline Multiplier shared(const Pair &x) {
    uint32x2_t s[5];
    for (int i = 1; i < 5; ++i) s[i] = times5(x.v[i]);
    const auto pick = [](uint32x2_t u, uint32x2_t v) { return L == 0 ? vzip1_u32(u, v) : vzip2_u32(u, v); };
    Multiplier m;
    m.a = vcombine_u32(pick(x.v[0], x.v[1]), pick(x.v[2], x.v[3]));
    m.b = vcombine_u32(pick(x.v[4], s[1]), pick(s[2], s[3]));
    m.c = vcombine_u32(pick(s[4], s[4]), pick(s[4], s[4]));
    return m;
}

}  // namespace

void absorb_blocks_neon(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                        std::size_t n) {
    std::size_t groups = n / 4;  // n is a positive multiple of four blocks
    if (groups == 0) return;     // never so from the dispatch; a branch on the length only
    // The powers of r, two at a time in the lanes of a pair (no table is
    // kept in the context; see internal.h): r^2, then r^3 and r^4, then r^8
    // when there are two groups or more. r < 2^124 in radix 2^26 has limbs
    // < 2^26; every product leaves limbs below 2^26 + 2^10 (product above).
    const std::uint32_t rl[5] = {
        r[0] & kMask26,
        (r[0] >> 26 | r[1] << 6) & kMask26,
        (r[1] >> 20 | r[2] << 12) & kMask26,
        (r[2] >> 14 | r[3] << 18) & kMask26,
        r[3] >> 8,
    };
    Pair rr, square_r;
    for (int i = 0; i < 5; ++i) rr.v[i] = vdup_n_u32(rl[i]);  // r, r
    const Pair square = product(rr, rr);                       // r^2, r^2
    for (int i = 0; i < 5; ++i) square_r.v[i] = vzip1_u32(rr.v[i], square.v[i]);  // r, r^2
    const Pair r34 = product(square, square_r);               // r^3, r^4
    const Multiplier m4 = shared<1>(r34);
    // The lanes' own powers for the last step: r^4, r^3, r^2, r.
    Group powers;
    for (int i = 0; i < 5; ++i) powers.v[i] = vcombine_u32(vrev64_u32(r34.v[i]), vzip1_u32(square.v[i], rr.v[i]));

    // h (32-bit limbs, h[4] < 8) in radix 2^26 in lane 0: limbs 0..3 below
    // 2^26, limb 4 below 2^24 + 7 * 2^24 = 2^27. Adding the first block gives
    // limbs below 2^27 and a top limb below 2^27 + 2^25 = B.
    const std::uint32_t a[5] = {
        h[0] & kMask26,
        (h[0] >> 26 | h[1] << 6) & kMask26,
        (h[1] >> 20 | h[2] << 12) & kMask26,
        (h[2] >> 14 | h[3] << 18) & kMask26,
        h[3] >> 8 | h[4] << 24,
    };
    Group acc = load_group(data);
    for (int i = 0; i < 5; ++i) acc.v[i] = vaddq_u32(acc.v[i], vsetq_lane_u32(a[i], vdupq_n_u32(0), 0));
    data += kGroupBytes;
    --groups;

    // Two groups per round: acc = (group a) * r^4 + acc * r^8, carried,
    // plus group b. Group a's limbs are < 2^26 (top < 2^25), so its products
    // sum below 25 * 2^52 * (1 + 2^-15) < 2^57; acc's add below 2^58; the
    // sum is below 2^59. The carries leave limbs below 2^26 + 2^10, and group
    // b (limbs < 2^26) raises them below 2^27 + 2^10 < B. The products of acc
    // come last in each limb's chain: they wait for the previous round's
    // carries, the others do not. The branch and the trip count depend on
    // the length only.
    if (groups >= 2) {
        Pair r4;
        for (int i = 0; i < 5; ++i) r4.v[i] = vdup_lane_u32(r34.v[i], 1);
        const Multiplier m8 = shared<0>(product(r4, r4));
        for (; groups >= 2; groups -= 2, data += 2 * kGroupBytes) {
            const Group b = load_group(data + kGroupBytes);
            Sums d;
            multiply_add<true>(d, load_group(data), m4);
            multiply_add<false>(d, acc, m8);
            acc = add(narrow(d), b);
        }
    }
    if (groups != 0) {  // an odd group: acc = acc * r^4, carried, plus the group
        const Group b = load_group(data);
        Sums d;
        multiply_add<true>(d, acc, m4);
        acc = add(narrow(d), b);
    }

    // Lane j holds blocks j of each group: multiply the lanes by r^4, r^3,
    // r^2, r. Entry limbs < B, powers < 2^26 + 2^10, so each lane's limb sum
    // is < 2^58 and the sum over four lanes is < 2^60.
    uint32x4_t s[5];
    for (int i = 1; i < 5; ++i) s[i] = vaddq_u32(powers.v[i], vshlq_n_u32(powers.v[i], 2));
    const uint32x4_t *x = acc.v, *y = powers.v;
    const auto mul = [](uint32x4_t u, uint32x4_t v) {
        return vaddq_u64(vmull_u32(vget_low_u32(u), vget_low_u32(v)), vmull_u32(vget_high_u32(u), vget_high_u32(v)));
    };
    const uint32x4_t *m[5][5] = {
        {&y[0], &s[4], &s[3], &s[2], &s[1]}, {&y[1], &y[0], &s[4], &s[3], &s[2]},
        {&y[2], &y[1], &y[0], &s[4], &s[3]}, {&y[3], &y[2], &y[1], &y[0], &s[4]},
        {&y[4], &y[3], &y[2], &y[1], &y[0]},
    };
    std::uint64_t t[5];
    for (int k = 0; k < 5; ++k) {
        uint64x2_t sum = mul(x[0], *m[k][0]);
        for (int i = 1; i < 5; ++i) sum = vaddq_u64(sum, mul(x[i], *m[k][i]));
        t[k] = vaddvq_u64(sum);  // < 2^60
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
