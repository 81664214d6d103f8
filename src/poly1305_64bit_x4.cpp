// The four-block 64-bit path: full blocks four at a time on three limbs of
// radix 2^64, where the compiler offers 64 x 64 -> 128-bit products.
//
// One block per step (poly1305_64bit.cpp) waits on each product before the
// next block can start. Four blocks m1..m4 taken together as
//
//     h' = (h + m1) r^4 + m2 r^3 + m3 r^2 + m4 r   (mod p)
//
// give four independent products and one reduction, which the processor
// overlaps. r^2, r^3 and r^4 are computed at the start of each call, which
// costs about as much as four blocks, so the path only pays from a few
// hundred bytes per call (its row's minimum; bench/README.md has the figures).
//
// Numbers: x = x0 + x1 2^64 + x2 2^128 (Limbs), x0 and x1 full words and x2
// small. The powers are not clamped, so the trick of the one-block path (r1 a
// multiple of 4, 2^128 folding down as 5/4) does not apply to them. Instead
// each power P is kept as three numbers (a Table): P, 2^64 P mod p and
// 2^128 P mod p, each with a top limb at most 4. Then x P = x0 P + x1 (2^64 P)
// + x2 (2^128 P) is a sum of word-by-limb products of weight 2^0, 2^64 and
// 2^128 only, nothing at 2^192. The sums of weight 2^0 and 2^64 take three
// words each (Column); the products of weight 2^128, a word by a top limb
// (below 2^66 each), go to the upper words of the second. They are folded
// and reduced once per four blocks.
//
// The accumulator enters and leaves in the 32-bit limbs of the context
// (h[4] < 8 on entry, h[4] <= 4 on exit), congruent modulo p to what the
// one-block paths leave, so any path can continue where this one stops.
//
// Constant time: the loop count depends on the length only; there is no
// branch and no memory index on key or message values (the carries are
// add-with-carry instructions, or with clang outside x86-64 some of them
// comparisons turned into 0 or 1: never branches).
#include "endianess.h"
#include "internal.h"
#include "paths.h"
#include "wide64.h"

namespace poly1305 {
namespace {

// A column sum of products of two words and small terms, which needs a
// third word (the callers bound each column where it is used).
struct Column {
    u64 lo, hi, top;
};

// a + b, the caller's bounds keeping the sum below 2^192 (no carry out).
inline Column add(Column a, Column b) {
#if defined(__x86_64__)
    unsigned long long lo, hi, top;
    _addcarry_u64(_addcarry_u64(_addcarry_u64(0, a.lo, b.lo, &lo), a.hi, b.hi, &hi), a.top, b.top, &top);
    return {lo, hi, top};
#else
    // The lower two words as one unsigned __int128 sum (adds, adcs on
    // aarch64) and its carry into the top word: GCC adds it with adc; clang
    // 14 makes it from compares, which stay off the chain of sums through
    // the lower words (its add-with-carry form of this carry, the top two
    // words summed as a 128-bit number, made the loop slower on Neoverse V2
    // in llvm-mca: bench/README.md).
    u128 sum;
    const u64 carry = __builtin_add_overflow(as_u128(Wide{a.lo, a.hi}), as_u128(Wide{b.lo, b.hi}), &sum);
    return {static_cast<u64>(sum), static_cast<u64>(sum >> 64), a.top + b.top + carry};
#endif
}

// c += a b.
inline void add_product(Column &c, u64 a, u64 b) {
    const Wide p = multiply(a, b);
    c = add(c, Column{p.lo, p.hi, 0});
}

// x0 + x1 2^64 + x2 2^128.
struct Limbs {
    u64 w0, w1, w2;
};

// A power P of r: at[k] = 2^(64 k) P mod p, each with at[k].w2 <= 4.
struct Table {
    Limbs at[3];
};

// A product in progress, col0 + col1 2^64. Terms of weight 2^0 go to col0,
// of weight 2^64 to col1, of weight 2^128 to col1's upper words (or, when
// small, to col0.top). Every caller keeps both columns below 2^134 (top
// words below 2^6), so no column wraps.
struct Product {
    Column col0, col1;
};

// p += x t, x a word, t with t.w2 <= 4: x t.w0 and x t.w1, below 2^128
// each, to col0 and col1; x t.w2, below 2^66, to col1's upper words (the
// callers count the terms).
inline void add_word_times(Product &p, u64 x, Limbs t) {
    add_product(p.col0, x, t.w0);
    add_product(p.col1, x, t.w1);
    const Wide upper = add(Wide{p.col1.hi, p.col1.top}, multiply(x, t.w2));
    p.col1.hi = upper.lo;
    p.col1.top = upper.hi;
}

// w0 + w1 2^64 + w2 2^128 + w3 2^192 modulo p, with w3 < 2^61, as Limbs
// with top limb at most 4 (the value below 2^130 + 2^128).
//
// With H = the bits from 2^130 up, V = L + 2^130 H = L + 5 H (mod p), where
// L = w0 + w1 2^64 + (w2 & 3) 2^128 < 2^130. As two words,
//   4 H = (w2 & ~3) + w3 2^64 and H = ((w2 >> 2) | (w3 << 62)) + (w3 >> 2) 2^64,
// so with H < 2^62 + 2^123, 5 H = 4 H + H < 5 * 2^123 < 2^126 (no carry out), and
// L + 5 H < 2^130 + 2^128: the top limb (w2 & 3) + carry <= 4.
inline Limbs reduce(u64 w0, u64 w1, u64 w2, u64 w3) {
    const Wide five_h = add(Wide{w2 & ~u64{3}, w3}, Wide{(w2 >> 2) | (w3 << 62), w3 >> 2});
    const Column v = add(Column{w0, w1, w2 & 3}, Column{five_h.lo, five_h.hi, 0});
    return {v.lo, v.hi, v.top};
}

// p as one number, reduced: w0 = col0.lo, and (w1, w2, w3) the sum of
// col0's upper words (below 2^70) and col1 (below 2^134): below 2^135, so
// no carry leaves it and w3 < 2^7, far below 2^61.
inline Limbs fold(const Product &p) {
    const Column upper = add(Column{p.col0.hi, p.col0.top, 0}, p.col1);
    return reduce(p.col0.lo, upper.lo, upper.hi, upper.top);
}

// x P mod p for x with x.w2 <= 4 and P's table t: three words of x by three
// limbs each; col0 < 2 * 2^128 + 4 * 2^64 < 2^129.1, col1 below that plus
// 2^64 (2 * 2^66 + 16) < 2^131.4.
inline Limbs multiply(Limbs x, const Table &t) {
    Product p = {{0, 0, 0}, {0, 0, 0}};
    add_word_times(p, x.w0, t.at[0]);
    add_word_times(p, x.w1, t.at[1]);
    add_word_times(p, x.w2, t.at[2]);
    return fold(p);
}

// 2^64 x mod p for x.w2 <= 4: x0 2^64 + x1 2^128 + x2 2^192, reduced
// (w3 = x2 <= 4 < 2^61).
inline Limbs times_2_64(Limbs x) { return reduce(0, x.w0, x.w1, x.w2); }

inline Table table_of(Limbs power) {
    const Limbs shifted = times_2_64(power);
    return {{power, shifted, times_2_64(shifted)}};
}

}  // namespace

void absorb_blocks_64bit_x4(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                            std::size_t n) {
    // Clamping clears the top four bits of r[1] and r[3]: r0, r1 < 2^60, and
    // r1 is a multiple of 4. With f1 = 5 r1 / 4 < 2^60.33:
    //   2^64 r = r0 2^64 + (r1 / 4) 2^130 = f1 + r0 2^64,
    //   2^128 r = (r0 & 3) 2^128 + (r0 >> 2) 2^130 + f1 2^64
    //           = 5 (r0 >> 2) + f1 2^64 + (r0 & 3) 2^128           (mod p).
    // r's table has top limbs 0, 0 and r0 & 3 <= 3.
    const u64 r0 = r[0] | static_cast<u64>(r[1]) << 32;
    const u64 r1 = r[2] | static_cast<u64>(r[3]) << 32;
    const u64 f1 = r1 + (r1 >> 2);
    const Table t1 = {{{r0, r1, 0}, {f1, r0, 0}, {5 * (r0 >> 2), f1, r0 & 3}}};

    // The powers, each with top limb at most 4 (reduce), and their tables.
    // r^3 and r^4 both come from r^2, so the two products overlap.
    const Limbs p2 = multiply(t1.at[0], t1);
    const Table t2 = table_of(p2);
    const Table t3 = table_of(multiply(p2, t1));
    const Table t4 = table_of(multiply(p2, t2));

    // The pad bits of the four blocks add 2^128 (r^4 + r^3 + r^2 + r) per
    // step: the sum of the four tables' last rows, each limb-wise below
    // 2^64 and 4 on top. As words: the low limbs and the middle ones with
    // their carries (at most 3 each), and on top pad.w2 <= 3 + 3 * 4 + 3 = 18.
    // Left unreduced: the loop counts pad.w2 as a small term at 2^128.
    u64 c0, c1, c2;
    const Wide pads12 = add(Wide{t1.at[2].w0, t1.at[2].w1}, Wide{t2.at[2].w0, t2.at[2].w1}, &c0);
    const Wide pads34 = add(Wide{t3.at[2].w0, t3.at[2].w1}, Wide{t4.at[2].w0, t4.at[2].w1}, &c1);
    const Wide pads = add(pads12, pads34, &c2);
    const Limbs pad = {pads.lo, pads.hi, t1.at[2].w2 + t2.at[2].w2 + t3.at[2].w2 + t4.at[2].w2 + c0 + c1 + c2};

    u64 h0 = h[0] | static_cast<u64>(h[1]) << 32;
    u64 h1 = h[2] | static_cast<u64>(h[3]) << 32;
    u64 h2 = h[4];  // < 8 on entry, <= 4 after each step

    for (std::size_t groups = n / 4; groups != 0; --groups, data += 4 * kBlockSize) {
        // The columns, counting terms (the bounds above):
        //   col0: m4's two products with r and pad.w0 (below 2^124 +
        //     2^124.33 + 2^64 < 2^125.2), six products of two words (the
        //     words of h + m1, m2 and m3 with the first rows of their powers,
        //     each below 2^128), a2 times a limb (< 8 * 2^64), and in col0.top
        //     pad.w2 <= 18 and a2 t4.at[2].w2 <= 32: below 6 * 2^128 +
        //     2^125.2 + 2^67 + 50 * 2^128 < 57 * 2^128 < 2^134.
        //   col1: the same count of products and limbs (m4's with pad.w1
        //     below 2^124 + 2^124 + 2^64 < 2^125.1), below 6 * 2^128 +
        //     2^125.1 + 2^67, and in its upper words the six words times top
        //     limbs <= 4 (each < 2^66, so 6 * 2^130 in all): below 31 * 2^128
        //     < 2^133.
        // r's first two rows have top limbs 0: m4 adds nothing at 2^128.
        //
        // m2, m3 and m4 do not depend on h: their products come first, so
        // that the processor can start them while the previous step is still
        // reducing, and only the products with h + m1 wait on it. m4's
        // products with r and pad's limbs stay below 2^126 together: two
        // words without a carry out start col0 and col1.
        const u64 d0 = load_u64_le(data + 48), d1 = load_u64_le(data + 56);
        const Wide m4_col0 = add(add(multiply(d0, r0), multiply(d1, f1)), Wide{pad.w0, 0});
        const Wide m4_col1 = add(add(multiply(d0, r1), multiply(d1, r0)), Wide{pad.w1, 0});
        Product p = {{m4_col0.lo, m4_col0.hi, pad.w2}, {m4_col1.lo, m4_col1.hi, 0}};
        add_word_times(p, load_u64_le(data + 32), t2.at[0]);
        add_word_times(p, load_u64_le(data + 40), t2.at[1]);
        add_word_times(p, load_u64_le(data + 16), t3.at[0]);
        add_word_times(p, load_u64_le(data + 24), t3.at[1]);

        // a = h + m1 without its pad bit (counted in pad): a2 <= 7 + 1 = 8.
        u64 carry;
        const Wide a = add(Wide{h0, h1}, Wide{load_u64_le(data), load_u64_le(data + 8)}, &carry);
        const u64 a2 = h2 + carry;
        add_word_times(p, a.lo, t4.at[0]);
        add_word_times(p, a.hi, t4.at[1]);
        add_product(p.col0, a2, t4.at[2].w0);
        add_product(p.col1, a2, t4.at[2].w1);
        p.col0.top += a2 * t4.at[2].w2;

        const Limbs next = fold(p);  // top limb <= 4
        h0 = next.w0;
        h1 = next.w1;
        h2 = next.w2;
    }

    h[0] = static_cast<std::uint32_t>(h0);
    h[1] = static_cast<std::uint32_t>(h0 >> 32);
    h[2] = static_cast<std::uint32_t>(h1);
    h[3] = static_cast<std::uint32_t>(h1 >> 32);
    h[4] = static_cast<std::uint32_t>(h2);
}

}  // namespace poly1305
