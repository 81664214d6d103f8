// The arithmetic below the C boundary: key setup, block loading, reduction
// and multiplication modulo p = 2^130 - 5, against unbounded integers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "internal.h"
#include "support.h"

using testing_support::BigNum;
using Limbs = std::array<std::uint32_t, 5>;

namespace {

BigNum value(const Limbs &h) { return BigNum::from_limbs(h.data(), 5); }

TEST(KeySetup, ClampsRAndDerivesFoldingMultipliers) {
    const std::uint8_t ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::uint32_t r[4], r_fold[4], s[5];
    poly1305::load_clamped_r(r, r_fold, ones);
    EXPECT_THAT(r, ::testing::ElementsAre(0x0fffffffu, 0x0ffffffcu, 0x0ffffffcu, 0x0ffffffcu));
    EXPECT_THAT(r_fold, ::testing::Each(0x13fffffbu));
    poly1305::load_s(s, ones);
    EXPECT_THAT(s, ::testing::ElementsAre(0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0u));

    const std::uint8_t counting[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                       0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    poly1305::load_clamped_r(r, r_fold, counting);
    EXPECT_THAT(r, ::testing::ElementsAre(0x04030201u, 0x08070604u, 0x0c0b0a08u, 0x000f0e0cu));
}

// Where the pad byte lands for the lengths at the edges of a word and a block.
TEST(LoadPaddedBlock, PlacesThePadByte) {
    struct Case {
        std::size_t len;
        std::uint8_t fill;
        Limbs m;
    };
    const Case cases[] = {
        {0, 0x00, {1, 0, 0, 0, 0}},
        {1, 0x00, {0x100, 0, 0, 0, 0}},
        {3, 0xab, {0x01ababab, 0, 0, 0, 0}},
        {4, 0xab, {0xabababab, 1, 0, 0, 0}},
        {15, 0x00, {0, 0, 0, 0x01000000, 0}},
        {15, 0xff, {0xffffffff, 0xffffffff, 0xffffffff, 0x01ffffff, 0}},
        {16, 0x00, {0, 0, 0, 0, 1}},
        {16, 0xff, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::array<std::uint8_t, 32> data;
        data.fill(0xcc);  // bytes past len must not be read into m
        std::fill(data.begin(), data.begin() + c.len, c.fill);
        Limbs m;
        poly1305::load_padded_block(m.data(), data.data(), c.len);
        EXPECT_EQ(m, c.m);
    }
    const std::uint8_t counting[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Limbs m;
    poly1305::load_padded_block(m.data(), counting, 16);
    EXPECT_EQ(m, (Limbs{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 1}));
}

TEST(ReduceModP, EdgeValues) {
    const std::uint32_t F = 0xffffffff;
    struct Case {
        const char *why;
        Limbs h, want;
    };
    const Case cases[] = {
        {"zero", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"p - 1 stays", {F - 5, F, F, F, 3}, {F - 5, F, F, F, 3}},
        {"p", {F - 4, F, F, F, 3}, {0, 0, 0, 0, 0}},
        {"p + 1", {F - 3, F, F, F, 3}, {1, 0, 0, 0, 0}},
        {"2^130 - 1", {F, F, F, F, 3}, {4, 0, 0, 0, 0}},
        {"2^130", {0, 0, 0, 0, 4}, {5, 0, 0, 0, 0}},
        {"2p - 1", {F - 10, F, F, F, 7}, {F - 5, F, F, F, 3}},
        {"2p", {F - 9, F, F, F, 7}, {0, 0, 0, 0, 0}},
        {"2^131 - 1 = 2p + 9, both passes", {F, F, F, F, 7}, {9, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Limbs h = c.h;
        poly1305::reduce_mod_p(h.data());
        EXPECT_EQ(h, c.want);
        EXPECT_EQ(value(h), value(c.h) % testing_support::prime());
    }
}

// Random h below 2^131 and random clamped r, plus the largest limbs the
// bounds allow: h = 2^131 - 1 times r with every clamped bit set.
TEST(MultiplyModP, AgreesWithUnboundedReference) {
    std::mt19937_64 rng(2130);
    const BigNum p = testing_support::prime();
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        std::array<std::uint8_t, 16> key;
        for (auto &b : key) b = static_cast<std::uint8_t>(i < 8 ? 0xff : rng());
        Limbs h;
        for (auto &limb : h) limb = static_cast<std::uint32_t>(i < 4 ? 0xffffffff : rng());
        h[4] &= 7;
        std::uint32_t r[4], r_fold[4];
        poly1305::load_clamped_r(r, r_fold, key.data());
        const BigNum expected = (value(h) * BigNum::from_limbs(r, 4)) % p;
        poly1305::multiply_mod_p(h.data(), r, r_fold);
        EXPECT_LE(h[4], 4u);
        poly1305::reduce_mod_p(h.data());
        EXPECT_EQ(value(h), expected);
    }
}

TEST(MultiplyModP, ZeroRGivesZero) {
    const std::uint32_t zero[4] = {};
    Limbs h = {0xffffffff, 0x12345678, 0xffffffff, 0x9abcdef0, 6};
    poly1305::multiply_mod_p(h.data(), zero, zero);
    EXPECT_EQ(h, (Limbs{0, 0, 0, 0, 0}));
}

// The guards stay in the release build and report the expression and the
// file by its path in the repository.
TEST(AssertionsDeathTest, FireOnOutOfRangeArguments) {
#ifdef POLY1305_TEST_UNDER_EMULATOR
    // The threadsafe style re-executes this program, which qemu-user cannot
    // do for a program of another processor; a forked child checks the same.
    ::testing::GTEST_FLAG(death_test_style) = "fast";
#else
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
#endif
    const std::uint8_t data[32] = {};
    auto report = [](const char *expr) {
        return ::testing::AllOf(::testing::HasSubstr("src/poly1305.cpp"),
                                ::testing::Not(::testing::HasSubstr("/src/poly1305.cpp")),
                                ::testing::HasSubstr(expr));
    };
    auto load_17 = [&] {
        std::uint32_t m[5];
        poly1305::load_padded_block(m, data, 17);
    };
    auto reduce_8 = [] {
        std::uint32_t h[5] = {0, 0, 0, 0, 8};
        poly1305::reduce_mod_p(h);
    };
    auto add_past_2_160 = [] {
        std::uint32_t h[5] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
        const std::uint32_t one[5] = {1, 0, 0, 0, 0};
        poly1305::add_limbs(h, one);
    };
    EXPECT_DEATH(load_17(), report("len<=16"));
    EXPECT_DEATH(reduce_8(), report("h[4]<8"));
    EXPECT_DEATH(add_past_2_160(), report("(tmp >> 32) == 0"));
}

}  // namespace
