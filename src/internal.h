// The authenticator's internals: the context record and the arithmetic
// modulo p = 2^130 - 5 on five 32-bit limbs, least significant first.
// Nothing here is exported from the shared library; the tests link these
// functions from the static build to check them below the C boundary.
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
};

static_assert(sizeof(Poly1305Context) == 18 * 4 + 16 + 4,
              "the context record has no padding");

namespace poly1305 {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kKeyHalfSize = 16;
constexpr std::size_t kTagSize = 16;

void load_clamped_r(std::uint32_t r[4], std::uint32_t r_fold[4], const std::uint8_t key[16]);
void load_s(std::uint32_t s[5], const std::uint8_t key[16]);

void load_padded_block(std::uint32_t m[5], const std::uint8_t *data, std::size_t len);
void add_limbs(std::uint32_t h[5], const std::uint32_t m[5]);
void multiply_mod_p(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4]);
void reduce_mod_p(std::uint32_t h[5]);
void absorb_block(std::uint32_t h[5], const std::uint32_t r[4], const std::uint32_t r_fold[4],
                  const std::uint8_t *data, std::size_t len);
void finish_tag(std::uint32_t h[5], const std::uint32_t s[5]);

}  // namespace poly1305

#endif
