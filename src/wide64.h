// Words of 64 bits for the 64-bit paths (poly1305_64bit.cpp,
// poly1305_64bit_x4.cpp): products of two words into two, and sums with an
// explicit carry, without a branch. Include it only from files built with
// the baseline flags: these inline functions have internal linkage in each.
#ifndef POLY1305_WIDE64_H
#define POLY1305_WIDE64_H

#include <cstdint>

#include "endianess.h"

#if defined(__x86_64__)
#include <x86intrin.h>  // _addcarry_u64: add with carry, no flag needed
#endif

#if defined(__SIZEOF_INT128__)

namespace poly1305 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

inline u64 load_u64_le(const std::uint8_t *p) {
    return load_u32_le(p) | static_cast<u64>(load_u32_le(p + 4)) << 32;
}

// A 128-bit number as two words. GCC keeps unsigned __int128 sums on the
// stack in loops like those of the 64-bit paths on x86-64; words added with
// an explicit carry stay in registers (add, adc).
struct Wide {
    u64 lo, hi;
};

inline Wide multiply(u64 a, u64 b) {
    const u128 p = static_cast<u128>(a) * b;
    return {static_cast<u64>(p), static_cast<u64>(p >> 64)};
}

inline u128 as_u128(Wide a) { return static_cast<u128>(a.hi) << 64 | a.lo; }

// a + b, and the carry out of the top word in *carry (0 or 1), without a
// branch. Where the caller's bounds keep the sum below 2^128, carry is null
// (a constant where this is inlined, so its test costs nothing).
//
// Elsewhere than x86-64 the words are added as unsigned __int128, which GCC
// and clang compile to the processor's add-with-carry (adds, adcs on
// aarch64); the carry out comes from __builtin_add_overflow on the 128-bit
// sum, where GCC takes it from the flags (cset or an adc of the next
// limb). Clang 14 makes that carry from compares instead, so for clang the
// top word is summed as a 128-bit number, whose upper word is the carry
// (adds, adcs with zero).
inline Wide add(Wide a, Wide b, u64 *carry = nullptr) {
#if defined(__x86_64__)
    unsigned long long lo, hi;
    const unsigned char c = _addcarry_u64(_addcarry_u64(0, a.lo, b.lo, &lo), a.hi, b.hi, &hi);
    if (carry != nullptr) *carry = c;
    return {lo, hi};
#else
    if (carry == nullptr) {
        const u128 s = as_u128(a) + as_u128(b);
        return {static_cast<u64>(s), static_cast<u64>(s >> 64)};
    }
#if defined(__clang__)
    const u128 lo = static_cast<u128>(a.lo) + b.lo;                            // below 2^65
    const u128 hi = static_cast<u128>(a.hi) + b.hi + static_cast<u64>(lo >> 64);  // below 2^65
    *carry = static_cast<u64>(hi >> 64);
    return {static_cast<u64>(lo), static_cast<u64>(hi)};
#else
    u128 s;
    *carry = __builtin_add_overflow(as_u128(a), as_u128(b), &s);
    return {static_cast<u64>(s), static_cast<u64>(s >> 64)};
#endif
#endif
}

inline Wide add(Wide a, u64 b, u64 *carry = nullptr) { return add(a, Wide{b, 0}, carry); }

}  // namespace
}  // namespace poly1305

#endif
#endif
