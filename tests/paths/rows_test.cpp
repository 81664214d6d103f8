// Each row of the table of paths called directly, below the context: one
// body for every row (TEST_P, row_test.h), against Horner's rule on
// unbounded integers and against the portable row. Entry accumulators 0,
// 2^131 - 1 (the largest the bounds allow) and random; keys with every
// clamped bit set (so their powers have the largest limbs too), small ones
// (1, 2, 3, 5: with all-ones blocks the lanes' sums land where a vector row's
// last scalar carry is needed, which random values reach about once in 2^28
// calls), zero, one whose powers r^2..r^4 all lie within 2^127 of p (every
// word of the powers and of their tables is large, so the column sums carry)
// and random; blocks of all ones and random; every whole number of strides up
// to 2 KiB and a few longer; the accumulator handed between the rows inside
// one message; messages of megabytes. Every exit has h[4] <= 4.
//
// It also runs, as one static program, under Bochs (an emulated processor
// with IFMA), so the reference reduces modulo p without long division.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "paths.h"
#include "row_test.h"
#include "support.h"

using testing_support::BigNum;
using testing_support::Bytes;

namespace {

using Limbs = std::array<std::uint32_t, 5>;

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

// What the first n blocks of a message do to any accumulator h, by Horner's
// rule modulo p one block at a time: h r^n + sum m_i r^(n-i+1).
struct Reference {
    BigNum r_to_n, message;
    BigNum apply(const Limbs &h) const { return mod_p(mod_p(value(h)) * r_to_n + message); }
};

// The references of every prefix of data, 0 blocks to all.
std::vector<Reference> prefixes(const std::uint32_t r[4], const Bytes &data) {
    const BigNum big_r = BigNum::from_limbs(r, 4), pad = BigNum::pow2(128);
    std::vector<Reference> out = {{BigNum(1), BigNum()}};
    for (std::size_t at = 0; at < data.size(); at += 16) {
        const Reference &last = out.back();
        out.push_back({mod_p(last.r_to_n * big_r),
                       mod_p((last.message + BigNum::from_le(data.data() + at, 16) + pad) * big_r)});
    }
    return out;
}

Limbs canonical(Limbs h) {
    poly1305::reduce_mod_p(h.data());
    return h;
}

Limbs absorb(std::size_t row, Limbs h, const std::uint32_t r[4], const std::uint8_t *data, std::size_t n) {
    poly1305::kPaths[row].absorb(h.data(), r, data, n);
    return h;
}

// The cases: entries, keys (the first key half, unclamped; kRandomKey
// stands for a random one) and kinds of block.
struct EntryCase {
    const char *name;
    Limbs h;
    bool random;
};
const EntryCase kEntries[] = {
    {"h = 0", {0, 0, 0, 0, 0}, false},
    {"h = 2^131 - 1", {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 7}, false},
    {"h random", {}, true},
};

using KeyHalf = std::array<std::uint8_t, 16>;
constexpr KeyHalf kRandomKey = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                                0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
struct KeyCase {
    const char *name;
    KeyHalf key;
};
const KeyCase kKeys[] = {
    {"every clamped bit", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff}},
    {"r = 1", {1}},
    {"r = 2", {2}},
    {"r = 3", {3}},
    {"r = 5", {5}},
    {"r = 0", {0}},
    {"r with r^2..r^4 near p", {0xe1, 0xeb, 0xd1, 0x04, 0xf8, 0x5b, 0x4b, 0x0d, 0xb0, 0xa6, 0xfa, 0x0f, 0x70, 0xa3,
                                0x90, 0x0f}},
    {"r random, one", kRandomKey},
    {"r random, another", kRandomKey},
};

struct DataCase {
    const char *name;
    bool random;  // else every byte 0xff
};
const DataCase kData[] = {{"all-ones blocks", false}, {"random blocks", true}};

Bytes fill(std::mt19937_64 &rng, std::size_t bytes, bool random) {
    return random ? testing_support::random_bytes(rng, bytes) : Bytes(bytes, 0xff);
}

void load_r(std::uint32_t r[4], const KeyHalf &given, std::mt19937_64 &rng) {
    KeyHalf key = given;
    if (key == kRandomKey) {
        for (auto &b : key) b = static_cast<std::uint8_t>(rng());
    }
    std::uint32_t r_fold[4];
    poly1305::load_clamped_r(r, r_fold, key.data());
}

Limbs entry_h(const EntryCase &entry, std::mt19937_64 &rng) {
    Limbs h = entry.h;
    if (entry.random) {
        for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint32_t>(rng());
        h[4] = static_cast<std::uint32_t>(rng() % 8);
    }
    return h;
}

using RowArithmetic = testing_support::RowTest;
POLY1305_ON_EACH_ROW(RowArithmetic);

// Every whole number of strides up to 2 KiB, then 4, 8 and 16 KiB, for
// every entry, key and kind of block: the value of Horner's rule modulo p,
// and h[4] <= 4 on exit.
TEST_P(RowArithmetic, EveryLengthTo2KiBAndBeyondAgainstUnboundedIntegers) {
    const std::size_t stride = path().stride_blocks;
    std::vector<std::size_t> lengths;
    for (std::size_t n = stride; n <= 2048 / 16; n += stride) lengths.push_back(n);
    for (std::size_t n : {256, 512, 1024}) lengths.push_back(n / stride * stride);
    std::mt19937_64 rng(8);
    for (const KeyCase &key : kKeys) {
        for (const DataCase &data_case : kData) {
            std::uint32_t r[4];
            load_r(r, key.key, rng);
            const Bytes data = fill(rng, 16 * lengths.back(), data_case.random);
            const std::vector<Reference> refs = prefixes(r, data);
            for (const EntryCase &entry : kEntries) {
                const Limbs h = entry_h(entry, rng);
                for (std::size_t n : lengths) {
                    SCOPED_TRACE(std::string(key.name) + ", " + data_case.name + ", " + entry.name + ", " +
                                 std::to_string(n) + " blocks");
                    const Limbs got = absorb(row(), h, r, data.data(), n);
                    EXPECT_LE(got[4], 4u);
                    EXPECT_EQ(mod_p(value(got)), refs[n].apply(h));
                }
            }
        }
    }
}

// The accumulator handed between this row and every row that runs here,
// inside one message: pieces of random whole numbers of each one's strides,
// this row's first, from the largest entry accumulator or a random one; the
// value modulo p is the portable row's over the whole message, and each
// piece leaves h[4] <= 4.
TEST_P(RowArithmetic, ContinuesFromAndIntoEveryRow) {
    const std::vector<std::size_t> rows = testing_support::runnable_rows();
    std::mt19937_64 rng(1305);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::uint32_t r[4];
        load_r(r, trial % 4 == 0 ? kKeys[0].key : kRandomKey, rng);
        const Limbs entry = trial % 4 == 0 ? kEntries[1].h : entry_h(kEntries[2], rng);
        std::vector<std::size_t> pieces;  // alternately: this row's, then the next row's in turn
        std::size_t total = 0;
        const std::size_t count = 2 + rng() % 6;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t on = i % 2 == 0 ? row() : rows[i / 2 % rows.size()];
            const std::size_t stride = poly1305::kPaths[on].stride_blocks;
            pieces.push_back(on);
            pieces.push_back(stride * (1 + rng() % (64 / stride + 1)));
            total += pieces.back();
        }
        const Bytes data = fill(rng, 16 * total, trial % 2 == 1);
        Limbs h = entry;
        std::size_t at = 0;
        for (std::size_t i = 0; i < pieces.size(); i += 2) {
            h = absorb(pieces[i], h, r, data.data() + 16 * at, pieces[i + 1]);
            EXPECT_LE(h[4], 4u) << "after " << poly1305::kPaths[pieces[i]].name;
            at += pieces[i + 1];
        }
        EXPECT_EQ(canonical(h), canonical(absorb(0, entry, r, data.data(), total)));
    }
}

// Messages of megabytes, against the portable row: whole numbers of strides
// that leave 0, 1 and 3 strides after rounds of four.
TEST_P(RowArithmetic, MegabyteMessagesAgreeWithThePortableRow) {
    const std::size_t stride = path().stride_blocks;
    std::mt19937_64 rng(7);
    for (std::size_t n : {std::size_t{2} << 16, (std::size_t{3} << 16) + stride, (std::size_t{1} << 16) + 3 * stride}) {
        SCOPED_TRACE(n);
        const Bytes data = fill(rng, 16 * n, true);
        std::uint32_t r[4];
        load_r(r, kRandomKey, rng);
        const Limbs h = entry_h(kEntries[2], rng);
        const Limbs got = absorb(row(), h, r, data.data(), n);
        EXPECT_LE(got[4], 4u);
        EXPECT_EQ(canonical(got), canonical(absorb(0, h, r, data.data(), n)));
    }
}

}  // namespace
