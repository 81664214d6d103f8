// The four-block 64-bit path called directly: every entry accumulator, key
// and message below against Horner's rule on unbounded integers, and against
// the one-block 64-bit path on random input. The entry accumulators include
// the largest the bounds allow (h[4] = 7), the keys the largest clamping
// leaves, small ones and zero, so that every carry of the powers and of the
// column sums is taken at its extreme somewhere.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "paths.h"
#include "support.h"

using testing_support::BigNum;
using testing_support::Bytes;

namespace {

using Accumulator = std::array<std::uint32_t, 5>;
using KeyHalf = std::array<std::uint32_t, 4>;

BigNum value_of(const Accumulator &h) { return BigNum::from_limbs(h.data(), 5); }

// What n blocks do to any accumulator h, by Horner's rule modulo p, one
// block at a time: h becomes h r^n + sum m_i r^(n-i+1) = h r^n + message.
struct Reference {
    BigNum r_to_n, message;
    BigNum apply(const Accumulator &h) const {
        const BigNum p = testing_support::prime();
        return (value_of(h) * r_to_n + message) % p;
    }
};

Reference horner(const KeyHalf &r, const Bytes &data) {
    const BigNum p = testing_support::prime();
    const BigNum rr = BigNum::from_limbs(r.data(), 4);
    Reference ref{BigNum(1), BigNum()};
    for (std::size_t at = 0; at < data.size(); at += 16) {
        ref.r_to_n = ref.r_to_n * rr % p;
        ref.message = ((ref.message + BigNum::from_le(data.data() + at, 16) + BigNum::pow2(128)) * rr) % p;
    }
    return ref;
}

Accumulator random_accumulator(std::mt19937_64 &rng) {
    Accumulator h;
    for (auto &limb : h) limb = static_cast<std::uint32_t>(rng());
    h[4] &= 7;  // below 2^131
    return h;
}

KeyHalf random_key_half(std::mt19937_64 &rng) {
    KeyHalf r;
    for (auto &limb : r) limb = static_cast<std::uint32_t>(rng()) & 0x0ffffffc;
    r[0] |= static_cast<std::uint32_t>(rng()) & 3;  // r[0] keeps its two low bits
    return r;
}

struct EntryCase {
    const char *name;
    Accumulator h;
};

struct KeyCase {
    const char *name;
    KeyHalf r;
};

struct DataCase {
    const char *name;
    bool random;  // else every byte 0xff
};

const std::mt19937_64::result_type kSeed = 4;

std::vector<EntryCase> entry_cases() {
    std::mt19937_64 rng(kSeed);
    return {
        {"h = 0", {0, 0, 0, 0, 0}},
        {"h = 2^131 - 1", {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 7}},
        {"h random", random_accumulator(rng)},
        {"h random", random_accumulator(rng)},
    };
}

std::vector<KeyCase> key_cases() {
    std::mt19937_64 rng(kSeed + 1);
    return {
        {"r clamped all ones", {0x0fffffff, 0x0ffffffc, 0x0ffffffc, 0x0ffffffc}},
        {"r = 1", {1, 0, 0, 0}},
        {"r = 2", {2, 0, 0, 0}},
        {"r = 3", {3, 0, 0, 0}},
        {"r = 5", {5, 0, 0, 0}},
        {"r = 0", {0, 0, 0, 0}},
        // r^2, r^3 and r^4 all within 2^127 of p: every word of the powers and
        // of their tables is large, so the products' column sums carry.
        {"r with r^2..r^4 near p", {0x04d1ebe1, 0x0d4b5bf8, 0x0ffaa6b0, 0x0f90a370}},
        {"r random", random_key_half(rng)},
        {"r random", random_key_half(rng)},
    };
}

const DataCase kDataCases[] = {
    {"blocks all ones", false},
    {"blocks random", true},
};

const std::size_t kBlockCounts[] = {4, 8, 12, 64, 1024};

// Every entry, key, message and length against the unbounded reference; the
// accumulator leaves with h[4] <= 4.
TEST(FourBlockPath, MatchesUnboundedHorner) {
#if !POLY1305_64BIT
    GTEST_SKIP() << "this build has no 64-bit paths (no 128-bit products)";
#else
    const BigNum p = testing_support::prime();
    std::mt19937_64 rng(kSeed + 2);
    for (const std::size_t n : kBlockCounts) {
        for (const DataCase &data_case : kDataCases) {
            const Bytes data = data_case.random ? testing_support::random_bytes(rng, 16 * n)
                                                : Bytes(16 * n, 0xff);
            for (const KeyCase &key : key_cases()) {
                const Reference ref = horner(key.r, data);
                for (const EntryCase &entry : entry_cases()) {
                    SCOPED_TRACE(std::to_string(n) + " blocks, " + data_case.name + ", " + key.name + ", " +
                                 entry.name);
                    Accumulator h = entry.h;
                    poly1305::absorb_blocks_64bit_x4(h.data(), key.r.data(), data.data(), n);
                    EXPECT_LE(h[4], 4u);
                    EXPECT_EQ(value_of(h) % p, ref.apply(entry.h));
                }
            }
        }
    }
#endif
}

// Random accumulators, keys, messages and lengths (multiples of 4 blocks up
// to 256): the same value modulo p as the one-block 64-bit path, and calls in
// sequence continue each other's accumulator as the library's updates would.
TEST(FourBlockPath, AgreesWithOneBlockPath) {
#if !POLY1305_64BIT
    GTEST_SKIP() << "this build has no 64-bit paths (no 128-bit products)";
#else
    const BigNum p = testing_support::prime();
    std::mt19937_64 rng(kSeed + 3);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 4 * (1 + rng() % 64);
        const Bytes data = testing_support::random_bytes(rng, 16 * n);
        const KeyHalf r = random_key_half(rng);
        const Accumulator entry = random_accumulator(rng);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(n) + " blocks");

        Accumulator one = entry, four = entry;
        poly1305::absorb_blocks_64bit(one.data(), r.data(), data.data(), n);
        poly1305::absorb_blocks_64bit_x4(four.data(), r.data(), data.data(), n);
        EXPECT_LE(four[4], 4u);
        EXPECT_EQ(value_of(four) % p, value_of(one) % p);

        // The same message in two calls split at a random multiple of 4.
        const std::size_t first = 4 * (rng() % (n / 4 + 1));
        Accumulator split = entry;
        if (first != 0) poly1305::absorb_blocks_64bit_x4(split.data(), r.data(), data.data(), first);
        if (first != n) {
            poly1305::absorb_blocks_64bit_x4(split.data(), r.data(), data.data() + 16 * first, n - first);
        }
        EXPECT_LE(split[4], 4u);
        EXPECT_EQ(value_of(split) % p, value_of(one) % p);
    }
#endif
}

}  // namespace
