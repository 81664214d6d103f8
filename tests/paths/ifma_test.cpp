// The AVX-512 IFMA path (poly1305_avx512ifma.cpp) below the context, against
// the 64-bit path, the portable path and unbounded integers: every length
// from one group to 2048 bytes with entry accumulators 0, 2^131 - 1 and
// random, keys with every clamped bit set, small (1, 2, 3, 5), zero and
// random, blocks of all ones and random; the accumulator handed between the
// paths inside one message; messages of megabytes. Every exit has h[4] <= 4.
//
// Built as one static program, so that it also runs alone as the only
// program of a guest under Bochs (an emulated processor with IFMA). Where
// the processor lacks IFMA, it runs only the processor check's table (a pure
// function) and then exits 77 with one line saying why.
#include <gtest/gtest.h>

#include <array>
#include <cpuid.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "paths.h"
#include "support.h"

using testing_support::BigNum;
using testing_support::Bytes;

namespace {

using Limbs = std::array<std::uint32_t, 5>;
constexpr std::size_t kStride = poly1305::kPaths[poly1305::row_index("avx512ifma")].stride_blocks;

// ---- The processor check -------------------------------------------------

constexpr std::uint32_t kF = 1u << 16, kIfma = 1u << 21, kVl = 1u << 31;
constexpr std::uint32_t kStates = 0xe6;  // XCR0 bits 1, 2, 5, 6, 7

struct CheckCase {
    const char *name;
    std::uint32_t leaf7_ebx, xcr0_lo;
    bool usable;
};
constexpr CheckCase kCheckCases[] = {
    {"F, IFMA, VL and every state", kF | kIfma | kVl, kStates, true},
    {"every feature and state bit", 0xffffffff, 0xffffffff, true},
    {"no AVX-512 F", kIfma | kVl, kStates, false},
    {"no IFMA", kF | kVl, kStates, false},
    {"no VL", kF | kIfma, kStates, false},
    {"every feature but IFMA", ~kIfma, kStates, false},
    {"no feature", 0, kStates, false},
    {"SSE and AVX state only", kF | kIfma | kVl, 0x07, false},
    {"no SSE state (bit 1)", kF | kIfma | kVl, kStates & ~2u, false},
    {"no AVX state (bit 2)", kF | kIfma | kVl, kStates & ~4u, false},
    {"no opmask state (bit 5)", kF | kIfma | kVl, kStates & ~0x20u, false},
    {"no upper ZMM state (bit 6)", kF | kIfma | kVl, kStates & ~0x40u, false},
    {"no high ZMM state (bit 7)", kF | kIfma | kVl, kStates & ~0x80u, false},
};

TEST(ProcessorCheck, Table) {
    for (const CheckCase &c : kCheckCases) {
        EXPECT_EQ(poly1305::processor_has_avx512ifma(c.leaf7_ebx, c.xcr0_lo), c.usable) << c.name;
    }
}

bool compiler_says_ifma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512ifma");
}

// The library's question on this processor agrees with the compiler's
// runtime (which reads the same registers, its own way).
TEST(ProcessorCheck, AgreesWithTheCompilerOnThisProcessor) {
    const bool asked = (poly1305::processor_features() & poly1305::kFeatureAvx512Ifma) != 0;
    EXPECT_EQ(asked, compiler_says_ifma());
}

// ---- The arithmetic -------------------------------------------------------

const BigNum &p() {
    static const BigNum prime = testing_support::prime();
    return prime;
}

BigNum value(const Limbs &h) { return BigNum::from_limbs(h.data(), 5); }

// x mod p from 2^130 = 5 (mod p): x = q 2^130 + l becomes l + 5 q until it
// has 130 bits, then p comes off while x >= p. The reference's own long
// division (operator%) takes one shift and compare per bit, which an
// emulator running this program cannot afford per block; the two agree
// (ReductionAgreesWithLongDivision).
BigNum mod_p(BigNum x) {
    while (x.bits() > 130) {
        std::uint32_t low[5], high[8] = {};
        for (int i = 0; i < 5; ++i) low[i] = x.digit(i);
        low[4] &= 3;
        for (std::size_t i = 0; i < 8; ++i) {
            high[i] = x.digit(i + 4) >> 2 | x.digit(i + 5) << 30;  // bits 130 + 32 i ...
        }
        x = BigNum::from_limbs(low, 5) + BigNum::from_limbs(high, 8) * BigNum(5);
    }
    while (!(x < p())) x = x - p();
    return x;
}

// h * r^n + sum m_i r^(n-i+1) mod p, one block at a time, without limbs.
BigNum reference(const Limbs &h, const std::uint32_t r[4], const std::uint8_t *data, std::size_t n) {
    const BigNum big_r = BigNum::from_limbs(r, 4), pad = BigNum::pow2(128);
    BigNum acc = mod_p(value(h));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t m[4];
        for (int k = 0; k < 4; ++k) {
            const std::uint8_t *b = data + 16 * i + 4 * k;
            m[k] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
        acc = mod_p((acc + BigNum::from_limbs(m, 4) + pad) * big_r);
    }
    return acc;
}

// The reduction above against the long division, on numbers up to the
// largest a block step makes (below 2^131 * 2^124) and beyond.
TEST(Reference, ReductionAgreesWithLongDivision) {
    std::mt19937_64 rng(130);
    const BigNum cases[] = {
        BigNum(0), BigNum(5), p() - BigNum(1), p(), p() + BigNum(4), BigNum::pow2(130),
        BigNum::pow2(131) - BigNum(1), BigNum::pow2(255) - BigNum(1), BigNum::pow2(260) - BigNum(1),
        p() * p(), (p() + BigNum(1)) * p() - BigNum(1),
    };
    for (const BigNum &x : cases) EXPECT_EQ(mod_p(x), x % p()) << x;
    for (int i = 0; i < 60; ++i) {
        std::uint32_t d[9];
        for (auto &w : d) w = static_cast<std::uint32_t>(rng());
        const BigNum x = BigNum::from_limbs(d, 1 + i % 9);
        EXPECT_EQ(mod_p(x), x % p()) << x;
    }
}

Limbs canonical(Limbs h) {
    poly1305::reduce_mod_p(h.data());
    return h;
}

Limbs on_ifma(Limbs h, const std::uint32_t r[4], const std::uint8_t *data, std::size_t n) {
    poly1305::absorb_blocks_avx512ifma(h.data(), r, data, n);
    return h;
}

Limbs on_portable(Limbs h, const std::uint32_t r[4], const std::uint8_t *data, std::size_t n) {
    poly1305::absorb_blocks_portable(h.data(), r, data, n);
    return h;
}

#if POLY1305_64BIT
Limbs on_64bit(Limbs h, const std::uint32_t r[4], const std::uint8_t *data, std::size_t n) {
    poly1305::absorb_blocks_64bit(h.data(), r, data, n);
    return h;
}
#endif

// The first key half as four clamped limbs. With r small and blocks of all
// ones, the lanes' sum lands where the last scalar carry of the path is
// needed (limb 0 at 2^44 or above after the wrap carry), which random
// values reach about once in 2^28 calls; without that carry, the cases of
// r = 1 and r = 2 with all-ones blocks fail.
struct RCase {
    const char *name;
    std::array<std::uint8_t, 16> key;  // unclamped; random when all are 0xaa
};
constexpr std::array<std::uint8_t, 16> kRandomKey = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                                                      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
const RCase kRCases[] = {
    {"every clamped bit", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff}},
    {"r = 1", {1}},
    {"r = 2", {2}},
    {"r = 3", {3}},
    {"r = 5", {5}},
    {"r = 0", {0}},
    {"random", kRandomKey},
};

struct HCase {
    const char *name;
    Limbs h;
    bool random;
};
const HCase kHCases[] = {
    {"h = 0", {0, 0, 0, 0, 0}, false},
    {"h = 2^131 - 1", {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 7}, false},
    {"random h < 2^131", {}, true},
};

struct DataCase {
    const char *name;
    bool random;  // else every byte 0xff
};
const DataCase kDataCases[] = {{"all-ones blocks", false}, {"random blocks", true}};

Bytes fill(std::mt19937_64 &rng, std::size_t bytes, bool random) {
    Bytes out(bytes, 0xff);
    if (random) {
        for (std::size_t i = 0; i < bytes; i += 8) {
            const std::uint64_t w = rng();
            for (std::size_t k = 0; k < 8 && i + k < bytes; ++k) {
                out[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
            }
        }
    }
    return out;
}

void load_r(std::uint32_t r[4], const RCase &rc, std::mt19937_64 &rng) {
    std::array<std::uint8_t, 16> key = rc.key;
    if (key == kRandomKey) {
        for (auto &b : key) b = static_cast<std::uint8_t>(rng());
    }
    std::uint32_t r_fold[4];
    poly1305::load_clamped_r(r, r_fold, key.data());
}

Limbs entry_h(const HCase &hc, std::mt19937_64 &rng) {
    Limbs h = hc.h;
    if (hc.random) {
        for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint32_t>(rng());
        h[4] = static_cast<std::uint32_t>(rng() % 8);
    }
    return h;
}

// Every length from one group to 2048 bytes, for every entry, key and kind
// of block: the same value modulo p as the unbounded integers, the 64-bit
// path and the portable path, and h[4] <= 4 on exit.
TEST(Ifma, EveryLengthTo2KiBAgainstTheScalarPaths) {
    std::mt19937_64 rng(8);
    for (const HCase &hc : kHCases) {
        for (const RCase &rc : kRCases) {
            for (const DataCase &dc : kDataCases) {
                for (std::size_t n = kStride; n <= 2048 / 16; n += kStride) {
                    SCOPED_TRACE(std::string(hc.name) + ", " + rc.name + ", " + dc.name + ", n = " +
                                 std::to_string(n));
                    const Limbs h = entry_h(hc, rng);
                    std::uint32_t r[4];
                    load_r(r, rc, rng);
                    const Bytes data = fill(rng, 16 * n, dc.random);
                    const Limbs got = on_ifma(h, r, data.data(), n);
                    EXPECT_LE(got[4], 4u);
                    EXPECT_EQ(canonical(got), canonical(on_portable(h, r, data.data(), n)));
#if POLY1305_64BIT
                    EXPECT_EQ(canonical(got), canonical(on_64bit(h, r, data.data(), n)));
#endif
                    EXPECT_EQ(mod_p(value(got)), reference(h, r, data.data(), n));
                }
            }
        }
    }
}

// The accumulator handed from path to path inside one message: pieces of
// the given numbers of blocks, each on the named path, from the largest entry
// accumulator; the result is the unbounded integers' for the whole message.
enum Kind { kOnIfma, kOnPortable, kOn64Bit };
struct Piece {
    Kind kind;
    std::size_t blocks;
};
const std::vector<std::vector<Piece>> kChains = {
    {{kOnIfma, 8}, {kOnIfma, 8}, {kOnIfma, 16}, {kOnIfma, 24}},
    {{kOnPortable, 1}, {kOnIfma, 8}, {kOnPortable, 7}, {kOnIfma, 16}, {kOnPortable, 3}},
    {{kOn64Bit, 5}, {kOnIfma, 24}, {kOn64Bit, 1}, {kOnIfma, 8}, {kOnPortable, 2}, {kOnIfma, 40},
     {kOn64Bit, 9}},
    {{kOnIfma, 32}, {kOn64Bit, 15}, {kOnIfma, 8}, {kOnPortable, 15}, {kOnIfma, 56}},
};

TEST(Ifma, ContinuesFromAndIntoTheOtherPaths) {
    std::mt19937_64 rng(1305);
    for (std::size_t chain = 0; chain < kChains.size(); ++chain) {
        for (const DataCase &dc : kDataCases) {
            for (const RCase &rc : {kRCases[0], kRCases[6]}) {
                SCOPED_TRACE("chain " + std::to_string(chain) + ", " + rc.name + ", " + dc.name);
                std::size_t total = 0;
                for (const Piece &piece : kChains[chain]) total += piece.blocks;
                const Bytes data = fill(rng, 16 * total, dc.random);
                std::uint32_t r[4];
                load_r(r, rc, rng);
                const Limbs entry = kHCases[1].h;
                Limbs h = entry;
                std::size_t at = 0;
                for (const Piece &piece : kChains[chain]) {
                    const std::uint8_t *d = data.data() + 16 * at;
                    switch (piece.kind) {
                    case kOnIfma: h = on_ifma(h, r, d, piece.blocks); break;
                    case kOnPortable: h = on_portable(h, r, d, piece.blocks); break;
#if POLY1305_64BIT
                    case kOn64Bit: h = on_64bit(h, r, d, piece.blocks); break;
#else
                    case kOn64Bit: h = on_portable(h, r, d, piece.blocks); break;
#endif
                    }
                    EXPECT_LE(h[4], 4u);
                    at += piece.blocks;
                }
                EXPECT_EQ(mod_p(value(h)), reference(entry, r, data.data(), total));
            }
        }
    }
}

// Messages of megabytes, against the scalar paths: numbers of groups that
// leave 0, 1 and 3 after the loop's rounds of four (then a round of two, and
// one group alone).
TEST(Ifma, MegabyteMessagesAgreeWithTheScalarPaths) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {std::size_t{2} << 16, (std::size_t{3} << 16) + kStride, (std::size_t{1} << 16) + 3 * kStride}) {
        SCOPED_TRACE(n);
        const Bytes data = fill(rng, 16 * n, true);
        std::uint32_t r[4];
        load_r(r, kRCases[6], rng);
        const Limbs h = entry_h(kHCases[2], rng);
        const Limbs got = on_ifma(h, r, data.data(), n);
        EXPECT_LE(got[4], 4u);
#if POLY1305_64BIT
        EXPECT_EQ(canonical(got), canonical(on_64bit(h, r, data.data(), n)));
#endif
        EXPECT_EQ(canonical(got), canonical(on_portable(h, r, data.data(), n)));
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (compiler_says_ifma()) return RUN_ALL_TESTS();
    ::testing::GTEST_FLAG(filter) = "ProcessorCheck.*";
    const int status = RUN_ALL_TESTS();
    if (status != 0) return status;
    std::puts("SKIPPED: this processor lacks AVX-512 IFMA (or the system does not save the ZMM state); "
              "the processor check's tests ran, the IFMA path's did not");
    return 77;
}
