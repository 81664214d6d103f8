// The AVX-512 IFMA path: Poly1305 on eight blocks at once in ZMM registers,
// on the 52-bit multipliers (vpmadd52luq / vpmadd52huq).
//
// This is the only file built with -mavx512f -mavx512vl -mavx512ifma;
// nothing in it runs unless the dispatch has found those usable
// (processor_has_avx512ifma in paths.h), or a test has chosen the path.
//
// Method, as in the AVX2 path (poly1305_avx2.cpp) but on eight lanes. For
// blocks m1..mn (n = 8g) and entry accumulator h, the tag needs
//   h' = (h + m1) r^n + m2 r^(n-1) + ... + mn r.
// Eight accumulators run side by side, lane j taking every eighth block:
//   H = (h + m1, m2, ..., m8), then H = H * r^8 + (next eight blocks), g - 1
// times, and finally each lane is multiplied by its own power (r^8 .. r^1)
// and the lanes are added. An update with 16 groups or more after the first
// takes four groups per round,
//   H = H * r^32 + (group a) * r^24 + (group b) * r^16 + (group c) * r^8 + (group d),
// so that one carry step serves 32 blocks (for Ice Lake, llvm-mca predicted
// 6% fewer cycles per block than with two groups built by GCC, 23% fewer
// built by Clang); a shorter one takes two groups per round,
//   H = H * r^16 + (group a) * r^8 + (group b),
// and so needs neither r^24 nor r^32 (kRoundsOfFourFrom says why). What is
// left takes a round of two groups and one of one, as the length asks. The
// powers are computed on each call, in the lanes, only those the length
// uses; the context keeps none (internal.h).
//
// Numbers: three limbs of radix 2^44, 2^44, 2^42 (weights 2^0, 2^44, 2^88;
// 44 + 44 + 42 = 130 bits), one limb per register, each lane a 64-bit
// element. vpmadd52luq adds the low 52 bits of the 104-bit product of the low
// 52 bits of its operands to a 64-bit lane, vpmadd52huq the high 52 bits; so
// every operand must be below 2^52 (the multiplier ignores the bits above),
// and a product of limbs of weight 2^w leaves a low part of weight 2^w and a
// high part of weight 2^(w + 52).
//   Folding: 2^130 = 5 and so 2^132 = 20 (mod p). A product of limbs 1 and 2
// has weight 2^132 and one of limbs 2 and 2 weight 2^176 = 2^132 * 2^44, so
// they land on limbs 0 and 1 times 20: the multiplier limbs 1 and 2 are also
// kept times 20. (A literal radix 2^52 would leave 2^156 = 5 * 2^26 (mod p),
// which lands between limbs; radix 2^44 with a short top limb folds exactly.)
//   High parts: limb k's products have high parts of weight 2^(44k + 52). They
// are summed apart (hi[k]) and placed once per carry step: hi[0] at weight
// 2^52 = 2^8 * 2^44 goes to limb 1 times 2^8, hi[1] to limb 2 times 2^8, and
// hi[2] at weight 2^140 = 2^10 * 2^130 = 5 * 2^10 (mod p) to limb 0 times
// 5 * 2^10.
//
// Bounds (each restated where the code relies on it):
//   X, a multiplicand: limbs below 2^45, 2^45, 2^44;
//   Y, a multiplier (a power of r, or 1): limbs below 2^44 + 2^17, 2^44 + 2^17,
//      2^42 + 2^17, and limbs 1 and 2 times 20 below 2^48.33 and 2^46.33.
// Every operand is then below 2^52, as the multiplier needs. Of one product
// x * y (multiply_add), each low part is below 2^52, and the high parts of
// the three limbs are below 2^41.1, 2^39.2 and 2^37.9 (each at most
// x_i y_j / 2^52; for limb 0: 2^37 + 2^39.33 + 2^40.33). A carry step takes
// up to four products and a block per limb to limbs below 2^44 + 2^16.1,
// 2^44 + 2^11.8, 2^42 + 2^11.7: inside both X and Y. Blocks (below 2^44,
// 2^44, 2^41), the key half r (below 2^44, 2^44, 2^36) and the entry
// accumulator with the first block added (below 2^45, 2^45, 2^43 + 2^41) are
// inside X too. No lane ever exceeds 2^57.
//
// Constant time: the loop count and the branches depend only on the length;
// there are no branches or table lookups on data, key or accumulator. Lanes
// are filled with broadcasts and blends under constant masks. The state left
// behind is the ordinary 32-bit-limb accumulator with h[4] <= 4, which every
// other path continues.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 header makes its "undefined" vectors by initializing a
// variable with itself, which -Wuninitialized reports wherever such an
// intrinsic is inlined (fixed in later releases); the warning is off for the
// header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "internal.h"
#include "paths.h"

namespace poly1305 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask44 = (u64{1} << 44) - 1;
constexpr u64 kMask42 = (u64{1} << 42) - 1;
constexpr std::size_t kStrideBlocks = kPaths[row_index("avx512ifma")].stride_blocks;
constexpr std::size_t kStrideBytes = kStrideBlocks * kBlockSize;
static_assert(kStrideBlocks == 8,
              "one group is eight blocks, one per 64-bit lane of a ZMM register");
// The loop takes four groups per round where at least this many follow the
// first: a round of four needs r^24 and r^32, one product more than rounds
// of two, and saves a carry step per four groups, which repays the product
// from about 16 groups on (bench/README.md has the figures).
constexpr std::size_t kRoundsOfFourFrom = 16;

// A number in each lane: limbs of radix 2^44, 2^44, 2^42.
struct Limbs3 {
    __m512i v[3];
};

// Products not yet carried: lo[k] and hi[k] hold the low and high parts of
// the products that belong to limb k (the high parts not yet placed).
struct Sums {
    __m512i lo[3], hi[3];
};

// A multiplier y (bounds Y): its limbs, and limbs 1 and 2 times 20.
struct Multiplier {
    __m512i r[3], s1, s2;
};

inline __m512i times5(__m512i x) {
    return _mm512_add_epi64(x, _mm512_slli_epi64(x, 2));
}

// Eight blocks, 128 bytes from p, as limbs. Lanes hold blocks in the order
// 0, 4, 1, 5, 2, 6, 3, 7 (what the in-lane unpacks give); the final step
// multiplies each lane by the power its block needs, so the order is free.
// Exit: limbs 0 and 1 below 2^44, limb 2 below 2^40 + 2^40 = 2^41 (bits
// 88..127 of the block and the pad bit 2^128, bit 40 of limb 2).
inline Limbs3 load_group(const std::uint8_t *p) {
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask44));
    const __m512i a = _mm512_loadu_si512(p);       // lo0 hi0 lo1 hi1 lo2 hi2 lo3 hi3
    const __m512i b = _mm512_loadu_si512(p + 64);  // lo4 hi4 lo5 hi5 lo6 hi6 lo7 hi7
    const __m512i lo = _mm512_unpacklo_epi64(a, b);  // bits 0..63 of blocks 0 4 1 5 2 6 3 7
    const __m512i hi = _mm512_unpackhi_epi64(a, b);  // bits 64..127
    Limbs3 m;
    m.v[0] = _mm512_and_si512(lo, mask);
    m.v[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask);
    m.v[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(1LL << 40));
    return m;
}

// y's limbs, and limbs 1 and 2 times 20. Entry: y within Y, so 20 y1 <
// 2^48.33 and 20 y2 < 2^46.33 are below 2^52: the low part is the whole
// product.
inline Multiplier with_times20(const Limbs3 &y) {
    const __m512i twenty = _mm512_set1_epi64(20);
    Multiplier m;
    for (int i = 0; i < 3; ++i) m.r[i] = y.v[i];
    m.s1 = _mm512_madd52lo_epu64(_mm512_setzero_si512(), y.v[1], twenty);
    m.s2 = _mm512_madd52lo_epu64(_mm512_setzero_si512(), y.v[2], twenty);
    return m;
}

// d += x * y, no carries: three low and three high parts per limb.
//   limb 0 (weight 2^0):  x0 r0 + x1 (20 r2) + x2 (20 r1)    [x1 r2, x2 r1: 2^132 = 20]
//   limb 1 (weight 2^44): x0 r1 + x1 r0 + x2 (20 r2)          [x2 r2: 2^176 = 20 * 2^44]
//   limb 2 (weight 2^88): x0 r2 + x1 r1 + x2 r0
// Entry: x within X, y within Y: every operand below 2^52 and taken whole.
// Adds to each lo[k] three parts below 2^52, and to hi[0], hi[1], hi[2]
// less than 2^41.1, 2^39.2, 2^37.9 (see the top of the file). Each output
// limb is summed on its own chain.
inline void multiply_add(Sums &d, const Limbs3 &x, const Multiplier &y) {
    const __m512i x0 = x.v[0], x1 = x.v[1], x2 = x.v[2];
    d.lo[0] = _mm512_madd52lo_epu64(d.lo[0], x0, y.r[0]);
    d.hi[0] = _mm512_madd52hi_epu64(d.hi[0], x0, y.r[0]);
    d.lo[1] = _mm512_madd52lo_epu64(d.lo[1], x0, y.r[1]);
    d.hi[1] = _mm512_madd52hi_epu64(d.hi[1], x0, y.r[1]);
    d.lo[2] = _mm512_madd52lo_epu64(d.lo[2], x0, y.r[2]);
    d.hi[2] = _mm512_madd52hi_epu64(d.hi[2], x0, y.r[2]);
    d.lo[0] = _mm512_madd52lo_epu64(d.lo[0], x1, y.s2);
    d.hi[0] = _mm512_madd52hi_epu64(d.hi[0], x1, y.s2);
    d.lo[1] = _mm512_madd52lo_epu64(d.lo[1], x1, y.r[0]);
    d.hi[1] = _mm512_madd52hi_epu64(d.hi[1], x1, y.r[0]);
    d.lo[2] = _mm512_madd52lo_epu64(d.lo[2], x1, y.r[1]);
    d.hi[2] = _mm512_madd52hi_epu64(d.hi[2], x1, y.r[1]);
    d.lo[0] = _mm512_madd52lo_epu64(d.lo[0], x2, y.s1);
    d.hi[0] = _mm512_madd52hi_epu64(d.hi[0], x2, y.s1);
    d.lo[1] = _mm512_madd52lo_epu64(d.lo[1], x2, y.s2);
    d.hi[1] = _mm512_madd52hi_epu64(d.hi[1], x2, y.s2);
    d.lo[2] = _mm512_madd52lo_epu64(d.lo[2], x2, y.r[0]);
    d.hi[2] = _mm512_madd52hi_epu64(d.hi[2], x2, y.r[0]);
}

// Sums with a block's limbs (below 2^44, 2^44, 2^41) as the low parts.
inline Sums sums_from(const Limbs3 &block) {
    Sums d;
    for (int i = 0; i < 3; ++i) {
        d.lo[i] = block.v[i];
        d.hi[i] = _mm512_setzero_si512();
    }
    return d;
}

inline Sums no_sums() {
    Sums d;
    for (int i = 0; i < 3; ++i) d.lo[i] = d.hi[i] = _mm512_setzero_si512();
    return d;
}

// The high parts placed on their limbs (see the top of the file). Entry: at
// most four products and a block per limb: lo < 12 * 2^52 + 2^44 < 2^55.6,
// hi[0] < 4 * 2^41.1 = 2^43.1, hi[1] < 2^41.2, hi[2] < 2^39.9. Then
// 2^8 hi[0] < 2^51.1 and 2^8 hi[1] < 2^49.2 are below 2^52, so the
// multiplier's low part adds them whole; 5 * 2^10 hi[2] < 2^52.23 may not
// be, and is added with shifts. Exit: limbs below 2^55.6 + 2^52.23 < 2^55.8,
// 2^55.6 + 2^51.1 < 2^55.7, 2^55.7.
inline Limbs3 place_high_parts(const Sums &d) {
    const __m512i two8 = _mm512_set1_epi64(1 << 8);
    Limbs3 t;
    t.v[0] = _mm512_add_epi64(d.lo[0], times5(_mm512_slli_epi64(d.hi[2], 10)));
    t.v[1] = _mm512_madd52lo_epu64(d.lo[1], d.hi[0], two8);
    t.v[2] = _mm512_madd52lo_epu64(d.lo[2], d.hi[1], two8);
    return t;
}

// One carry step. Entry as for place_high_parts (at most four products and
// a block per limb). The three carries are taken at once from the placed
// limbs t (below 2^55.8, 2^55.7, 2^55.7): c0 = t0 >> 44 < 2^11.8,
// c1 = t1 >> 44 < 2^11.7, c2 = t2 >> 42 < 2^13.7, and 5 c2 < 2^16.03 is
// below 2^52 (added whole by the multiplier). Exit: limbs below
// 2^44 + 2^16.1, 2^44 + 2^11.8, 2^42 + 2^11.7, inside X and Y. The value is
// unchanged modulo p (the carry out of limb 2 has weight 2^130 = 5).
inline Limbs3 carry(const Sums &d) {
    const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
    const __m512i mask42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
    const Limbs3 t = place_high_parts(d);
    Limbs3 e;
    e.v[0] = _mm512_madd52lo_epu64(_mm512_and_si512(t.v[0], mask44), _mm512_srli_epi64(t.v[2], 42),
                                   _mm512_set1_epi64(5));
    e.v[1] = _mm512_add_epi64(_mm512_and_si512(t.v[1], mask44), _mm512_srli_epi64(t.v[0], 44));
    e.v[2] = _mm512_add_epi64(_mm512_and_si512(t.v[2], mask42), _mm512_srli_epi64(t.v[1], 44));
    return e;
}

// x * y, carried. Entry: x within X, y within Y (one product per limb, inside
// carry's entry bounds). Exit: within X and Y (carry).
inline Limbs3 product(const Limbs3 &x, const Limbs3 &y) {
    Sums d = no_sums();
    multiply_add(d, x, with_times20(y));
    return carry(d);
}

// Lane k of x in every lane.
inline Limbs3 broadcast_lane(const Limbs3 &x, int k) {
    Limbs3 b;
    for (int i = 0; i < 3; ++i) b.v[i] = _mm512_permutexvar_epi64(_mm512_set1_epi64(k), x.v[i]);
    return b;
}

// Lanes whose bit is set in take from b, the others from a.
inline Limbs3 blend(__mmask8 take, const Limbs3 &a, const Limbs3 &b) {
    Limbs3 y;
    for (int i = 0; i < 3; ++i) y.v[i] = _mm512_mask_blend_epi64(take, a.v[i], b.v[i]);
    return y;
}

inline Limbs3 broadcast(const u64 limbs[3]) {
    Limbs3 x;
    for (int i = 0; i < 3; ++i) x.v[i] = _mm512_set1_epi64(static_cast<long long>(limbs[i]));
    return x;
}

// Radix 2^44, 2^44, 2^42 from a number of 32-bit limbs below 2^131 (top
// limb below 8, or 0 for a four-limb number): limbs 0 and 1 below 2^44, limb
// 2 below 2^40 + 7 * 2^40 = 2^43.
inline void to_radix44(u64 out[3], const std::uint32_t w[4], std::uint32_t top) {
    const u64 lo = w[0] | static_cast<u64>(w[1]) << 32;
    const u64 hi = w[2] | static_cast<u64>(w[3]) << 32;
    out[0] = lo & kMask44;
    out[1] = (lo >> 44 | hi << 20) & kMask44;
    out[2] = hi >> 24 | static_cast<u64>(top) << 40;
}

// A round of two groups a, b at p: acc * r^16 + a * r^8 + b, carried. acc
// within X, m8 and m16 within Y: two products and a block per limb, inside
// the carry step's entry bounds; the exit is within X again.
inline Limbs3 round_of_two(const Limbs3 &acc, const std::uint8_t *p, const Multiplier &m8, const Multiplier &m16) {
    Sums d = sums_from(load_group(p + kStrideBytes));
    multiply_add(d, load_group(p), m8);
    multiply_add(d, acc, m16);
    return carry(d);
}

}  // namespace

void absorb_blocks_avx512ifma(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                              std::size_t n) {
    std::size_t groups = n / kStrideBlocks;  // >= 1 from the dispatch
    if (groups == 0) return;                 // a branch on the length only

    // The powers of r in the lanes, by three products: lanes hold blocks 0,
    // 4, 1, 5, 2, 6, 3, 7 of a group and need r^8, r^4, r^7, r^3, r^6, r^2,
    // r^5, r^1. Clamped, r < 2^124: limbs below 2^44, 2^44, 2^36, inside X
    // and Y, as is 1; every product leaves limbs inside X and Y (carry).
    u64 rl[3];
    to_radix44(rl, r, 0);
    const u64 one_limbs[3] = {1, 0, 0};
    const Limbs3 r1 = broadcast(rl), one = broadcast(one_limbs);
    Limbs3 v = product(r1, blend(0xcc, r1, one));            // r^2 r^2 r   r   r^2 r^2 r   r
    v = product(v, blend(0xf0, broadcast_lane(v, 0), one));  // r^4 r^4 r^3 r^3 r^2 r^2 r   r
    const Limbs3 powers =
        product(v, blend(0xaa, broadcast_lane(v, 0), one));  // r^8 r^4 r^7 r^3 r^6 r^2 r^5 r
    const Limbs3 r8 = broadcast_lane(powers, 0);
    const Multiplier m8 = with_times20(r8);

    // h (32-bit limbs, h[4] < 8, h < 2^131) in lane 0: limbs below 2^44,
    // 2^44, 2^43. With the first block added: below 2^45, 2^45,
    // 2^43 + 2^41, inside X.
    u64 hl[3];
    to_radix44(hl, h, h[4]);
    Limbs3 acc = load_group(data);
    for (int i = 0; i < 3; ++i) {
        const __m512i in_lane0 = _mm512_mask_blend_epi64(0x01, _mm512_setzero_si512(),
                                                         _mm512_set1_epi64(static_cast<long long>(hl[i])));
        acc.v[i] = _mm512_add_epi64(acc.v[i], in_lane0);
    }
    data += kStrideBytes;
    --groups;

    // The rounds: acc (within X) times a power (within Y) plus blocks (within
    // X) times powers, plus one block, at most four products per limb: the
    // carry step's entry bounds; its exit is within X again. r^16 is
    // computed only where two groups or more follow the first, r^24 and r^32
    // only where kRoundsOfFourFrom do. Every branch and trip count depends
    // on the length only.
    if (groups >= 2) {
        const Limbs3 r16 = product(r8, r8);
        const Multiplier m16 = with_times20(r16);
        if (groups >= kRoundsOfFourFrom) {
            // r^24 in lanes 0..3 and r^32 in lanes 4..7 from one product.
            const Limbs3 high = product(r16, blend(0xf0, r8, r16));
            const Multiplier m24 = with_times20(broadcast_lane(high, 0));
            const Multiplier m32 = with_times20(broadcast_lane(high, 4));
            // acc = acc * r^32 + a * r^24 + b * r^16 + c * r^8 + d
            for (; groups >= 4; groups -= 4, data += 4 * kStrideBytes) {
                Sums d = sums_from(load_group(data + 3 * kStrideBytes));
                multiply_add(d, load_group(data), m24);
                multiply_add(d, load_group(data + kStrideBytes), m16);
                multiply_add(d, load_group(data + 2 * kStrideBytes), m8);
                multiply_add(d, acc, m32);
                acc = carry(d);
            }
        }
        // Rounds of two: all of a shorter update's, at most one after rounds of four.
        for (; groups >= 2; groups -= 2, data += 2 * kStrideBytes) acc = round_of_two(acc, data, m8, m16);
    }
    if (groups != 0) {  // one group left: acc = acc * r^8 + a
        Sums d = sums_from(load_group(data));
        multiply_add(d, acc, m8);
        acc = carry(d);
    }

    // Each lane times its power (acc within X, powers within Y), the high
    // parts placed: per lane lo < 3 * 2^52 < 2^53.6 and hi below 2^41.1,
    // 2^39.2, 2^37.9 (2^8 hi[0] < 2^49.1 and 2^8 hi[1] < 2^47.2 below 2^52),
    // so the placed limbs are below 2^53.6 + 5 * 2^10 * 2^37.9 < 2^53.8,
    // 2^53.6 + 2^49.1 < 2^53.7, 2^53.7. The eight lanes added: t0 < 2^56.8,
    // t1, t2 < 2^56.7.
    Sums d = no_sums();
    multiply_add(d, acc, with_times20(powers));
    const Limbs3 placed = place_high_parts(d);
    u64 t[3];
    for (int i = 0; i < 3; ++i) t[i] = static_cast<u64>(_mm512_reduce_add_epi64(placed.v[i]));

    // Scalar carries 0 -> 1 -> 2 -> 0 -> 1:
    //   0 -> 1: carry < 2^12.8, t1 < 2^56.8;  1 -> 2: carry < 2^12.8, t2 < 2^56.8
    //   2 -> 0: carry < 2^14.8, times 5 < 2^17.2, t0 < 2^44 + 2^17.2
    //   0 -> 1: carry <= 1, t1 <= 2^44.
    // Then t0 < 2^44, t1 <= 2^44, t2 < 2^42: the value is below
    // 2^44 + 2^88 + (2^42 - 1) 2^88 < 2^130 + 2^45.
    t[1] += t[0] >> 44;
    t[0] &= kMask44;
    t[2] += t[1] >> 44;
    t[1] &= kMask44;
    t[0] += (t[2] >> 42) * 5;
    t[2] &= kMask42;
    t[1] += t[0] >> 44;
    t[0] &= kMask44;

    // Back to 32-bit limbs: bits 0..63 are t0 and the low 20 bits of t1;
    // from bit 64 on, t1 >> 20 (<= 2^24) plus t2 << 24 (< 2^66). The value is
    // below 2^130 + 2^45 < 5 * 2^128, so h[4] <= 4 as after a scalar
    // multiplication.
    const u64 low = t[0] | (t[1] & ((u64{1} << 20) - 1)) << 44;
    const u128 high = (t[1] >> 20) + (static_cast<u128>(t[2]) << 24);
    h[0] = static_cast<std::uint32_t>(low);
    h[1] = static_cast<std::uint32_t>(low >> 32);
    h[2] = static_cast<std::uint32_t>(high);
    h[3] = static_cast<std::uint32_t>(high >> 32);
    h[4] = static_cast<std::uint32_t>(high >> 64);
}

}  // namespace poly1305
