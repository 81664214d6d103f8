// The 64-bit path: full blocks on three limbs of radix 2^64.
//
// Where the compiler offers 64 x 64 -> 128-bit products (x86-64, aarch64,
// s390x: one or two instructions each), a block takes six products here
// instead of the portable path's twenty-one 32 x 32-bit ones. No processor
// check is needed, so short input takes this path from its first block.
//
// Numbers: h = h0 + h1 2^64 + h2 2^128 with h2 small; r = r0 + r1 2^64.
// Since 2^130 = 5 (mod p), a product of weight 2^128 folds down by 128 bits
// times 5/4. Clamping makes r1 a multiple of 4, so f1 = 5 r1 / 4 is exact and
// h1 r1 2^128 = h1 f1, h2 r1 2^192 = h2 f1 2^64 (mod p); r0 keeps its two low
// bits, so h2 r0 stays at weight 2^128 and only its bits from 2 up fold.
//
// The accumulator enters and leaves in the 32-bit limbs of the context
// (h[4] < 8), so any path can continue where this one stops; the value left
// is congruent to the portable path's modulo p, with h[4] <= 4 as there.
//
// Constant time: the loop count depends on the length only; there is no
// branch and no memory index on key or message values.
#include "endianess.h"
#include "internal.h"
#include "paths.h"
#include "wide64.h"

namespace poly1305 {

void absorb_blocks_64bit(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                         std::size_t n) {
    // Clamping clears the top four bits of r[1] and r[3]: r0, r1 < 2^60.
    const u64 r0 = r[0] | static_cast<u64>(r[1]) << 32;
    const u64 r1 = r[2] | static_cast<u64>(r[3]) << 32;  // a multiple of 4
    const u64 f1 = r1 + (r1 >> 2);                        // 5 r1 / 4 < 2^60.33
    Wide low = {h[0] | static_cast<u64>(h[1]) << 32, h[2] | static_cast<u64>(h[3]) << 32};  // h0, h1
    u64 h2 = h[4];  // < 8 on entry, <= 4 after each block

    for (; n != 0; --n, data += kBlockSize) {
        // h += m + 2^128 (the pad bit of a full block): h2 <= 7 + 1 + 1 = 9.
        u64 carry;
        const Wide sum = add(low, Wide{load_u64_le(data), load_u64_le(data + 8)}, &carry);
        h2 += 1 + carry;
        const u64 h0 = sum.lo, h1 = sum.hi;

        // Products, with h0, h1 < 2^64 and h2 <= 9, by weight:
        //   d0 = h0 r0 + h1 f1               < 2^124 + 2^124.33 < 2^125.2
        //   d1 = h0 r1 + h1 r0 + h2 f1       < 2^124 + 2^124 + 2^63.5 < 2^125.01
        //   d2 = h2 r0 + d1/2^64             < 9 * 2^60 + 2^61.01 < 2^63.5
        // so h r = d0 + (d1 mod 2^64) 2^64 + d2 2^128 (mod p). No 128-bit
        // sum comes near 2^128, and d2 fits 64 bits. The upper word of d0 is
        // added only after the fold below, so the fold does not wait on it.
        const Wide d0 = add(multiply(h0, r0), multiply(h1, f1));
        const Wide d1 = add(add(multiply(h0, r1), multiply(h1, r0)), h2 * f1);
        const u64 d2 = h2 * r0 + d1.hi;

        // Bits of d2 from bit 2 up weigh 2^130 and more: add them times 5 to
        // the bottom, with the upper word of d0 to the middle limb.
        // 5 (d2 >> 2) < 1.25 * 2^63.5 < 2^64 and d0 / 2^64 < 2^61.2; the
        // carry out of the middle limb is at most 1, so h2 <= 3 + 1 = 4.
        const u64 folded = (d2 & ~u64{3}) + (d2 >> 2);
        low = add(Wide{d0.lo, d1.lo}, Wide{folded, d0.hi}, &carry);
        h2 = (d2 & 3) + carry;
    }

    h[0] = static_cast<std::uint32_t>(low.lo);
    h[1] = static_cast<std::uint32_t>(low.lo >> 32);
    h[2] = static_cast<std::uint32_t>(low.hi);
    h[3] = static_cast<std::uint32_t>(low.hi >> 32);
    h[4] = static_cast<std::uint32_t>(h2);
}

}  // namespace poly1305
