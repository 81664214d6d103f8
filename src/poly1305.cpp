// Poly1305 (RFC 8439, section 2.5) on five 32-bit limbs.
//
// Numbers modulo p = 2^130 - 5 are five unsigned 32-bit limbs, least
// significant first (radix 2^32). Products are 32 x 32 -> 64 bits and sums are
// 64 bits; nothing wider is used. The accumulator h stays below 2^131
// (h[4] < 8) and is only brought below p when a tag is made.
//
// Constant time: apart from the assertions, no branch and no memory index
// depends on key or message bytes. The branches in poly1305_update and
// poly1305_digest depend only on lengths; the final reduction selects with a
// mask. The assertions compare values derived from secrets, but every
// reachable value passes them.
//
// Whole blocks of an update go to the path that dispatch.cpp picks from the
// table in paths.h (this arithmetic is its first row); every path leaves h in
// the form used here. The pending partial block and the tag are always made
// here, by the operations below, and this arithmetic stays the reference for
// every path.
//
// The assertions below ("len<=16", "(tmp >> 32) == 0", "x4 < 8", "h[4]<8") stay in
// release builds: they guard the bounds that make the arithmetic exact, and a
// failure ends the process with the standard report (expression, file, line).
#undef NDEBUG
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "endianess.h"
#include "internal.h"
#include "paths.h"

namespace poly1305 {

// Clamps r as RFC 8439 does (r &= 0x0ffffffc0ffffffc0ffffffc0fffffff), limb
// by limb, and derives the folding multipliers. r[0] keeps its two low bits,
// which r_fold[0] drops: multiply_mod_p handles them apart.
void load_clamped_r(std::uint32_t r[4], std::uint32_t r_fold[4], const std::uint8_t key[16]) {
    r[0] = load_u32_le(key) & 0x0fffffff;
    r[1] = load_u32_le(key + 4) & 0x0ffffffc;
    r[2] = load_u32_le(key + 8) & 0x0ffffffc;
    r[3] = load_u32_le(key + 12) & 0x0ffffffc;
    for (int i = 0; i < 4; ++i) {
        r_fold[i] = (r[i] >> 2) * 5;  // (2^26 - 1) * 5 < 2^29
    }
}

// s is used bit for bit, without clamping.
void load_s(std::uint32_t s[5], const std::uint8_t key[16]) {
    for (int i = 0; i < 4; ++i) {
        s[i] = load_u32_le(key + 4 * i);
    }
    s[4] = 0;
}

// The block loop and the digest must not pay a call per step: these always
// inline, and the forms the tests call wrap them.
#define POLY1305_ALWAYS_INLINE inline __attribute__((always_inline))

// m = the first len bytes of a 16-byte block followed by the pad byte 0x01:
// a full block has m[4] = 1 (the 2^128 bit); a shorter one carries the pad
// inside m[0..3] and m[4] = 0. The block is read as whole words, the bytes
// from len on masked off (all 16 bytes must be readable; the digest passes
// the context's block), which spares a copy into a padded buffer and the loads
// that would wait for its byte stores. Every branch depends on len only; the
// masking does not look at the bytes.
POLY1305_ALWAYS_INLINE void load_padded_block_inline(std::uint32_t m[5], const std::uint8_t block[16],
                                                     std::size_t len) {
    assert(len<=16);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = 4 * i;
        if (len >= at + 4) {
            m[i] = load_u32_le(block + at);  // four message bytes
        } else if (len > at) {
            const auto bits = static_cast<unsigned>(8 * (len - at));  // 8, 16 or 24
            m[i] = (load_u32_le(block + at) & ((1u << bits) - 1)) | 1u << bits;
        } else {
            m[i] = len == at ? 1 : 0;  // the pad byte alone, or nothing
        }
    }
    m[4] = len == 16 ? 1 : 0;
}

void load_padded_block(std::uint32_t m[5], const std::uint8_t block[16], std::size_t len) {
    load_padded_block_inline(m, block, len);
}

// h += m. In use h < 2^131 and m <= 2^129 (or s < 2^128 after the final
// reduction), so the sum stays far below 2^160 and no carry leaves the top.
POLY1305_ALWAYS_INLINE void add_limbs_inline(std::uint32_t h[5], const std::uint32_t m[5]) {
    std::uint64_t tmp = 0;
    for (int i = 0; i < 5; ++i) {
        tmp = static_cast<std::uint64_t>(h[i]) + m[i] + (tmp >> 32);
        h[i] = static_cast<std::uint32_t>(tmp);
    }
    assert((tmp >> 32) == 0);
}

void add_limbs(std::uint32_t h[5], const std::uint32_t m[5]) {
    add_limbs_inline(h, m);
}

// h = a number below 2^131 congruent to h * r modulo p.
//
// A product of weight 2^128 or more folds down by 128 bits times 5/4, since
// 2^130 = 5 (mod p). r[1..3] are multiples of 4, so r_fold[i] = 5 * r[i] / 4
// exactly; the two low bits of r[0] stay at weight 2^128, in x4.
//
// Entry: any limbs below 2^32 (in use h[4] <= 6, after a block is added).
// Clamping gives r[i] < 2^28 and r_fold[i] < 2^28.33, so every product is
// below 2^60.33 and each five-term sum below 5 * 2^60.33 < 2^62.7: no 64-bit
// sum overflows. Exit: h[0..3] < 2^32, h[4] <= 4.
POLY1305_ALWAYS_INLINE void multiply_mod_p_inline(std::uint32_t h[5], const std::uint32_t r[4],
                                                  const std::uint32_t r_fold[4]) {
    const std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
    const std::uint64_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    const std::uint64_t f0 = r_fold[0], f1 = r_fold[1], f2 = r_fold[2], f3 = r_fold[3];

    std::uint64_t x0 = h0 * r0 + h1 * f3 + h2 * f2 + h3 * f1 + h4 * f0;
    const std::uint64_t x1 = h0 * r1 + h1 * r0 + h2 * f3 + h3 * f2 + h4 * f1;
    const std::uint64_t x2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * f3 + h4 * f2;
    const std::uint64_t x3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * f3;
    // Weight 2^128: h4 * 3 + (x3 >> 32) < 3 * 2^32 + 2^30.7 (in use <= 18 + 2^30.7).
    std::uint64_t x4 = h4 * (r0 & 3) + (x3 >> 32);

    // Bits of x4 from bit 2 up weigh 2^130 and more: fold them into x0 times 5.
    x0 += (x4 >> 2) * 5;

    // Carry chain: each carry is below 2^31, each sum below 2^63.
    std::uint64_t t = x0;
    h[0] = static_cast<std::uint32_t>(t);
    t = x1 + (t >> 32);
    h[1] = static_cast<std::uint32_t>(t);
    t = x2 + (t >> 32);
    h[2] = static_cast<std::uint32_t>(t);
    t = (t >> 32) + (x3 & 0xffffffff);  // below 2^31 + 2^32: carries at most 1
    h[3] = static_cast<std::uint32_t>(t);
    x4 = (t >> 32) + (x4 & 3);          // at most 1 + 3
    assert(x4 < 8);
    h[4] = static_cast<std::uint32_t>(x4);
}

void multiply_mod_p(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4]) {
    multiply_mod_p_inline(h, r, r_fold);
}

// h = h mod p, for h < 2^131 = 2p + 10: two conditional subtractions of p.
// Each pass computes g = h - p = h + 5 - 2^130 and keeps g when it did not
// go negative, choosing by mask alone: no branch, no index on h.
POLY1305_ALWAYS_INLINE void reduce_mod_p_inline(std::uint32_t h[5]) {
    assert(h[4]<8);
    for (int pass = 0; pass < 2; ++pass) {
        std::uint32_t g[5];
        std::uint64_t t = static_cast<std::uint64_t>(h[0]) + 5;
        g[0] = static_cast<std::uint32_t>(t);
        for (int i = 1; i < 4; ++i) {
            t = static_cast<std::uint64_t>(h[i]) + (t >> 32);
            g[i] = static_cast<std::uint32_t>(t);
        }
        // h[4] + carry - 4 wraps past zero, setting the top bit, when h < p.
        g[4] = h[4] + static_cast<std::uint32_t>(t >> 32) - 4;
        const std::uint32_t mask = (g[4] >> 31) - 1;  // h >= p: all ones; h < p: 0
        for (int i = 0; i < 5; ++i) {
            h[i] = (h[i] & ~mask) ^ (g[i] & mask);
        }
    }
}

void reduce_mod_p(std::uint32_t h[5]) {
    reduce_mod_p_inline(h);
}

// h = (h + m) r for the first len bytes of a 16-byte block, padded.
POLY1305_ALWAYS_INLINE void absorb_block_inline(std::uint32_t h[5], const std::uint32_t r[4],
                                                const std::uint32_t r_fold[4], const std::uint8_t block[16],
                                                std::size_t len) {
    std::uint32_t m[5];
    load_padded_block_inline(m, block, len);
    add_limbs_inline(h, m);
    multiply_mod_p_inline(h, r, r_fold);
}

void absorb_block(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4],
                  const std::uint8_t block[16], std::size_t len) {
    absorb_block_inline(h, r, r_fold, block, len);
}

// h = (h mod p) + s; the tag is h[0..3], that is (h + s) mod 2^128.
POLY1305_ALWAYS_INLINE void finish_tag_inline(std::uint32_t h[5], const std::uint32_t s[5]) {
    reduce_mod_p_inline(h);
    add_limbs_inline(h, s);
    h[4] = 0;
}

void finish_tag(std::uint32_t h[5], const std::uint32_t s[5]) {
    finish_tag_inline(h, s);
}

// The portable path (a row of paths.h): full blocks straight from the
// caller's buffer, the same m as load_padded_block with len 16. The
// accumulator and the key live in locals for the whole run: stores to the
// context could alias the message bytes, so working on it directly would
// reload every limb per block. The folding multipliers are derived from r as
// load_clamped_r does.
void absorb_blocks_portable(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                            std::size_t n) {
    std::uint32_t acc[5] = {h[0], h[1], h[2], h[3], h[4]};
    const std::uint32_t key[4] = {r[0], r[1], r[2], r[3]};
    const std::uint32_t fold[4] = {(r[0] >> 2) * 5, (r[1] >> 2) * 5, (r[2] >> 2) * 5, (r[3] >> 2) * 5};
    for (; n != 0; --n, data += kBlockSize) {
        const std::uint32_t m[5] = {load_u32_le(data), load_u32_le(data + 4), load_u32_le(data + 8),
                                    load_u32_le(data + 12), 1};
        add_limbs_inline(acc, m);
        multiply_mod_p_inline(acc, key, fold);
    }
    for (int i = 0; i < 5; ++i) {
        h[i] = acc[i];
    }
}

namespace {

// Zeroes words that held key or accumulator material, in a way the compiler
// may not drop: every store goes through a volatile pointer, so it is observable.
void wipe_words(std::uint32_t *p, std::size_t n) {
    volatile std::uint32_t *words = p;
    for (std::size_t i = 0; i < n; ++i) {
        words[i] = 0;
    }
}

// A 64-bit word that may alias the record's 32-bit fields.
typedef std::uint64_t __attribute__((may_alias)) WipeWord;

// The whole record, path included, with volatile 64-bit stores (half as many
// as 32-bit ones) and one 32-bit store for its last word. calloc returns
// memory aligned for any scalar, so every 64-bit store is aligned.
void wipe_context(Poly1305Context *ctx) {
    constexpr std::size_t kWords64 = sizeof(Poly1305Context) / 8;
    static_assert(sizeof(Poly1305Context) % 8 == 4, "one 32-bit word follows the 64-bit ones");
    volatile WipeWord *words = reinterpret_cast<volatile WipeWord *>(ctx);
    for (std::size_t i = 0; i < kWords64; ++i) {
        words[i] = 0;
    }
    volatile std::uint32_t *last = reinterpret_cast<volatile std::uint32_t *>(ctx) + 2 * kWords64;
    *last = 0;
}

}  // namespace
}  // namespace poly1305

using namespace poly1305;

int32_t poly1305_init(Poly1305Context **out, const uint8_t *r, size_t r_len,
                      const uint8_t *s, size_t s_len) {
    if (out == nullptr || r == nullptr || s == nullptr) {
        return POLY1305_STATUS_NULL_ARGUMENT;
    }
    if (r_len != kKeyHalfSize || s_len != r_len) {
        return POLY1305_STATUS_KEY_SIZE;
    }
    // The zero fill gives h = 0, an empty block and block_used = 0.
    auto *ctx = static_cast<Poly1305Context *>(std::calloc(1, sizeof(Poly1305Context)));
    *out = ctx;
    if (ctx == nullptr) {
        return POLY1305_STATUS_NO_MEMORY;
    }
    load_clamped_r(ctx->r, ctx->r_fold, r);
    load_s(ctx->s, s);
    return POLY1305_STATUS_OK;
}

// Every branch here depends only on len and block_used, never on the bytes
// (the dispatch's branches depend on lengths and the processor only).
int32_t poly1305_update(Poly1305Context *ctx, const uint8_t *in, size_t len) {
    if (ctx == nullptr || in == nullptr) {
        return POLY1305_STATUS_NULL_ARGUMENT;
    }
    if (len == 0) {
        return POLY1305_STATUS_OK;
    }
    if (ctx->block_used != 0) {
        const std::size_t room = kBlockSize - ctx->block_used;
        const std::size_t take = len < room ? len : room;
        std::memcpy(ctx->block + ctx->block_used, in, take);
        ctx->block_used += static_cast<std::uint32_t>(take);
        in += take;
        len -= take;
        if (ctx->block_used < kBlockSize) {
            return POLY1305_STATUS_OK;
        }
        dispatch_blocks(ctx, ctx->block, 1);
        ctx->block_used = 0;
    }
    // A block is absorbed as soon as it is complete, even if it is the last.
    // Whole blocks go to the path the dispatch picks.
    const std::size_t blocks = len / kBlockSize;
    if (blocks != 0) {
        dispatch_blocks(ctx, in, blocks);
        in += blocks * kBlockSize;
        len %= kBlockSize;
    }
    if (len != 0) {
        std::memcpy(ctx->block, in, len);
        ctx->block_used = static_cast<std::uint32_t>(len);
    }
    return POLY1305_STATUS_OK;
}

int32_t poly1305_digest(const Poly1305Context *ctx, uint8_t *tag, size_t tag_len) {
    if (ctx == nullptr || tag == nullptr) {
        return POLY1305_STATUS_NULL_ARGUMENT;
    }
    if (tag_len != kTagSize) {
        return POLY1305_STATUS_DIGEST_SIZE;
    }
    // The caller's context is only read: the pending bytes are absorbed into
    // a copy of the accumulator, the one field a tag changes; the key fields
    // and the block are read in place. The copy is wiped before returning.
    // Everything is inlined here so that h stays in registers.
    std::uint32_t h[5] = {ctx->h[0], ctx->h[1], ctx->h[2], ctx->h[3], ctx->h[4]};
    if (ctx->block_used != 0) {
        absorb_block_inline(h, ctx->r, ctx->r_fold, ctx->block, ctx->block_used);
    }
    finish_tag_inline(h, ctx->s);
    for (int i = 0; i < 4; ++i) {
        store_u32_le(tag + 4 * i, h[i]);
    }
    wipe_words(h, 5);
    return POLY1305_STATUS_OK;
}

int32_t poly1305_destroy(Poly1305Context *ctx) {
    if (ctx == nullptr) {
        return POLY1305_STATUS_NULL_ARGUMENT;
    }
    wipe_context(ctx);  // the heap would otherwise keep the key
    std::free(ctx);
    return POLY1305_STATUS_OK;
}

void *PyInit__poly1305(void) {
    return nullptr;
}
