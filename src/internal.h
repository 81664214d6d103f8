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
    // Appended for the vector path; zero (undecided) at creation.
    std::uint32_t path;       // a Path: which arithmetic absorbs bulk input
};

// The vector path computes its powers of r per call instead of keeping them
// here: the record stays at 96 bytes, inside the allocator's cheapest size
// class (from 124 bytes on, calloc and free cost about 100 cycles more, which
// short messages would pay every time).
static_assert(sizeof(Poly1305Context) == 18 * 4 + 16 + 4 + 4,
              "the context record has no padding");

namespace poly1305 {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeyHalfSize = 16;
constexpr std::size_t kTagSize = 16;

// The arithmetic a context uses for bulk input. Undecided until an update
// long enough to repay the processor check arrives (see dispatch.cpp).
enum Path : std::uint32_t { kPathUndecided = 0, kPathPortable = 1, kPathAvx2 = 2 };

// The vector path absorbs whole groups of this many bytes (four blocks).
constexpr std::size_t kVectorStride = 4 * 16;

void load_clamped_r(std::uint32_t r[4], std::uint32_t r_fold[4], const std::uint8_t key[16]);
void load_s(std::uint32_t s[5], const std::uint8_t key[16]);

void load_padded_block(std::uint32_t m[5], const std::uint8_t *data, std::size_t len);
void add_limbs(std::uint32_t h[5], const std::uint32_t m[5]);
void multiply_mod_p(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4]);
void reduce_mod_p(std::uint32_t h[5]);
void absorb_block(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4],
                  const std::uint8_t *data, std::size_t len);
void finish_tag(std::uint32_t h[5], const std::uint32_t s[5]);

// The portable path for bulk input: n full blocks, the same arithmetic as
// absorb_block with len 16, with the state held in locals.
void absorb_full_blocks(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4],
                        const std::uint8_t *data, std::size_t n);

// Whether the update of len bytes starting now should give its whole groups
// to the vector path; may record the context's path. The only place that
// picks a path (dispatch.cpp; the tests link their own to force one).
bool use_vector_path(Poly1305Context *ctx, std::size_t len);

#if POLY1305_AVX2
// The vector path (poly1305_avx2.cpp, the only code built for AVX2): absorbs
// groups (at least 1) * 4 full blocks into h, which enters and leaves as an
// ordinary accumulator (h[4] < 8); r is the clamped key half.
void avx2_absorb_groups(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                        std::size_t groups);
#endif

}  // namespace poly1305

#endif
