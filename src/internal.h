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
    std::uint32_t path;             // a Path, possibly with kPathForced
    std::uint32_t undecided_bytes;  // bytes of whole blocks absorbed while undecided,
                                    // below kDetectTotalBytes
};

// The vector path computes its powers of r per call instead of keeping them
// here: the record stays at 100 bytes, inside the allocator's cheapest size
// class (from 124 bytes on, calloc and free cost about 100 cycles more, which
// short messages would pay every time).
static_assert(sizeof(Poly1305Context) == 18 * 4 + 16 + 4 + 4 + 4,
              "the context record has no padding");

namespace poly1305 {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeyHalfSize = 16;
constexpr std::size_t kTagSize = 16;

// The arithmetic a context uses for whole blocks (dispatch.cpp decides).
// Undecided, a context takes the scalar arithmetic of the target: the 64-bit
// path where the compiler has 64 x 64 -> 128-bit products, else the portable
// one. The processor is asked only once enough bytes have come to repay it.
enum Path : std::uint32_t {
    kPathUndecided = 0,
    kPathPortable = 1,  // five 32-bit limbs (poly1305.cpp): the reference
    kPath64Bit = 2,     // three 64-bit limbs (poly1305_64bit.cpp)
    kPathAvx2 = 3,      // whole groups in AVX2 lanes (poly1305_avx2.cpp), the rest scalar
};
// Set with a path by force_path: the context keeps that path, and a vector
// path takes every whole group however short the update.
constexpr std::uint32_t kPathForced = 0x100;
constexpr std::uint32_t kPathMask = 0xff;  // the Path without kPathForced

// The vector path absorbs whole groups of this many bytes (four blocks).
constexpr std::size_t kVectorStride = 4 * 16;

// When a context asks the processor (dispatch.cpp says why these sizes): an
// update with this many bytes of whole blocks asks at once; smaller ones ask
// once the whole blocks given in total reach kDetectTotalBytes.
constexpr std::uint32_t kDetectUpdateBytes = 64 * 1024;
constexpr std::uint32_t kDetectTotalBytes = 256 * 1024;

#if defined(__SIZEOF_INT128__)
#define POLY1305_64BIT 1
#else
#define POLY1305_64BIT 0
#endif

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

// The one place that knows the paths (dispatch.cpp): absorbs n full blocks
// from data into ctx->h on the context's path, deciding the path first while
// it is undecided. Branches on n, the path and the processor only.
void absorb_blocks(Poly1305Context *ctx, const std::uint8_t *data, std::size_t n);

// For tests and the benchmark only (the library itself never calls them):
// whether this build and this processor can run path (this asks the
// processor), and putting a context on such a path for good.
bool path_available(Path path);
void force_path(Poly1305Context *ctx, Path path);

#if POLY1305_64BIT
// The 64-bit path (poly1305_64bit.cpp): n full blocks into h, which enters
// and leaves as an ordinary accumulator (h[4] < 8; on exit h[4] <= 4); r is
// the clamped key half.
void absorb_blocks_64bit(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                         std::size_t n);
#endif

#if POLY1305_AVX2
// The vector path (poly1305_avx2.cpp, the only code built for AVX2): absorbs
// groups (at least 1) * 4 full blocks into h, which enters and leaves as an
// ordinary accumulator (h[4] < 8); r is the clamped key half.
void avx2_absorb_groups(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                        std::size_t groups);
#endif

}  // namespace poly1305

#endif
