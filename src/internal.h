// The authenticator's internals: the context record and the arithmetic
// modulo p = 2^130 - 5 on five 32-bit limbs, least significant first.
// Nothing here is exported from the shared library; the tests link these
// functions from the same objects (poly1305_core) to check them below the
// C boundary.
#ifndef POLY1305_INTERNAL_H
#define POLY1305_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "poly1305.h"

struct Poly1305Context {
    std::uint32_t r[4];       // clamped first key half; fixed after init
    std::uint32_t r_fold[4];  // (r[i] >> 2) * 5, each below 2^29; fixed after init
    std::uint32_t s[5];       // second key half; s[4] == 0; fixed after init
    std::uint32_t h[5];       // accumulator, h[4] < 8 between calls
    std::uint8_t block[16];   // message bytes not yet absorbed
    std::uint32_t block_used; // 0..15 between calls
    // Appended for the choice of arithmetic (dispatch.cpp); zero at creation.
    std::uint32_t rows;             // the rows it may take (paths.h); 0 while undecided
    std::uint32_t undecided_bytes;  // bytes of whole blocks absorbed while undecided,
                                    // below kDetectTotalBytes
};

// The vector paths compute their powers of r per call instead of keeping them
// here: the record stays at 100 bytes, inside the allocator's cheapest size
// class (from 124 bytes on, calloc and free cost about 100 cycles more, which
// short messages would pay every time).
static_assert(sizeof(Poly1305Context) == 18 * 4 + 16 + 4 + 4 + 4,
              "the context record has no padding");

namespace poly1305 {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeyHalfSize = 16;
constexpr std::size_t kTagSize = 16;

// When a context asks the processor (dispatch.cpp says why these sizes): an
// update with this many bytes of whole blocks asks at once; smaller ones ask
// once the whole blocks given in total reach kDetectTotalBytes.
constexpr std::uint32_t kDetectUpdateBytes = 64 * 1024;
constexpr std::uint32_t kDetectTotalBytes = 256 * 1024;

void load_clamped_r(std::uint32_t r[4], std::uint32_t r_fold[4], const std::uint8_t key[16]);
void load_s(std::uint32_t s[5], const std::uint8_t key[16]);

// The reference arithmetic (poly1305.cpp). load_padded_block and
// absorb_block read a 16-byte block of which the first len bytes count.
void load_padded_block(std::uint32_t m[5], const std::uint8_t block[16], std::size_t len);
void add_limbs(std::uint32_t h[5], const std::uint32_t m[5]);
void multiply_mod_p(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4]);
void reduce_mod_p(std::uint32_t h[5]);
void absorb_block(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4],
                  const std::uint8_t block[16], std::size_t len);
void finish_tag(std::uint32_t h[5], const std::uint32_t s[5]);

// Absorbs n full blocks from data into ctx->h on the rows the context's
// word of rows and the table of paths (paths.h) give, deciding first while
// it is undecided (dispatch.cpp). Branches on n, the word of rows and the
// processor only.
void dispatch_blocks(Poly1305Context *ctx, const std::uint8_t *data, std::size_t n);

}  // namespace poly1305

#endif
