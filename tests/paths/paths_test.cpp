// Every row of the table of paths against the others and against unbounded
// integers: every length up to 2048, splits that change path inside one
// message, messages of megabytes, and the largest limbs the bounds allow.
// Rows this build or processor lacks are left out (BuildHasItsPaths says
// which).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "forced_path.h"
#include "internal.h"
#include "poly1305.h"
#include "support.h"

using testing_support::BigNum;
using testing_support::Bytes;
using testing_support::row_name;
using Row = std::size_t;

namespace {

const std::uint8_t *bytes_of(const Bytes &b) {
    static const std::uint8_t nothing = 0;
    return b.empty() ? &nothing : b.data();
}

// The tag of msg fed in pieces ending at cuts; before each piece the context
// is put on rows[i % rows.size()].
Bytes tag_on_paths(const Bytes &key, const Bytes &msg, const std::vector<std::size_t> &cuts,
                   const std::vector<Row> &paths) {
    Poly1305Context *ctx = nullptr;
    EXPECT_EQ(poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16), STATUS_OK);
    std::size_t at = 0, piece = 0;
    auto feed = [&](std::size_t end) {
        poly1305::force_row(ctx, paths[piece++ % paths.size()]);
        EXPECT_EQ(poly1305_update(ctx, bytes_of(msg) + at, end - at), STATUS_OK);
        at = end;
    };
    for (std::size_t cut : cuts) feed(cut);
    feed(msg.size());
    Bytes tag(16);
    EXPECT_EQ(poly1305_digest(ctx, tag.data(), 16), STATUS_OK);
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
    return tag;
}

Bytes tag_on(Row path, const Bytes &key, const Bytes &msg) { return tag_on_paths(key, msg, {}, {path}); }

std::vector<Row> paths() { return testing_support::runnable_rows(); }

constexpr Row kPortable = 0;

// Every row the build has is tested: a processor that lacks a built row's
// features fails here rather than passing on fewer paths. The one exception is
// AVX-512 IFMA, which few of the machines the tests run on have: its row runs
// natively where the processor has it and under Bochs everywhere else
// (tests/bochs/).
TEST(Paths, BuildHasItsPaths) {
    for (Row row = 0; row < poly1305::kPathCount; ++row) {
        if (poly1305::kPaths[row].needs == poly1305::kFeatureAvx512Ifma) continue;
        EXPECT_EQ(testing_support::row_runs(row), poly1305::kPaths[row].built)
            << row_name(row) << ": built but not run by this processor";
    }
    EXPECT_TRUE(testing_support::row_runs(kPortable));
}

// Run only where asked (--gtest_also_run_disabled_tests, as the Bochs run
// does): there every row the build has must run, AVX-512 IFMA included.
TEST(Paths, DISABLED_EveryBuiltRowRunsHere) {
    for (Row row = 0; row < poly1305::kPathCount; ++row) {
        EXPECT_EQ(testing_support::row_runs(row), poly1305::kPaths[row].built) << row_name(row);
    }
}

TEST(Paths, Rfc8439VectorsOnEveryPath) {
    for (Row path : paths()) {
        for (const auto &v : testing_support::load_vectors()) {
            SCOPED_TRACE(std::string(row_name(path)) + " " + v.name);
            EXPECT_EQ(tag_on(path, v.key, v.message), v.tag);
        }
    }
}

// Every length 0..2048 in one update: the paths agree with each other, and
// every 37th length (and the last) also with the unbounded reference.
TEST(Paths, AgreeForEveryLengthTo2048) {
    std::mt19937_64 rng(64);
    for (std::size_t len = 0; len <= 2048; ++len) {
        SCOPED_TRACE(len);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, len);
        const Bytes portable = tag_on(kPortable, key, msg);
        for (Row path : paths()) {
            EXPECT_EQ(tag_on(path, key, msg), portable) << row_name(path);
        }
        if (len % 37 == 0 || len == 2048) {
            EXPECT_EQ(portable, testing_support::reference_tag(key, msg));
        }
    }
}

// Random pieces (some shorter than a group, some many groups long), with the
// path switched before each piece, give the tag of the message in one call.
TEST(Paths, SplitsThatSwitchPathAgree) {
    std::mt19937_64 rng(1305);
    std::vector<Row> alternate = paths();
    std::reverse(alternate.begin(), alternate.end());  // the fastest path first
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, 64 + rng() % 4000);
        std::vector<std::size_t> cuts;
        for (std::size_t at = rng() % 300; at < msg.size(); at += rng() % (round % 2 ? 40 : 700)) {
            cuts.push_back(at);
        }
        const Bytes whole = tag_on(kPortable, key, msg);
        EXPECT_EQ(tag_on_paths(key, msg, cuts, alternate), whole);
        for (Row path : paths()) EXPECT_EQ(tag_on_paths(key, msg, cuts, {path}), whole) << row_name(path);
    }
}

TEST(Paths, AgreeOnMegabyteMessages) {
    std::mt19937_64 rng(7);
    for (std::size_t len : {std::size_t{3} << 20, (std::size_t{5} << 20) + 37}) {
        SCOPED_TRACE(len);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, len);
        const Bytes portable = tag_on(kPortable, key, msg);
        for (Row path : paths()) {
            EXPECT_EQ(tag_on(path, key, msg), portable) << row_name(path);
            EXPECT_EQ(tag_on_paths(key, msg, {len / 3, len / 3 + 5, len - 100}, {path}), portable)
                << row_name(path);
        }
        const Bytes ones_key(32, 0xff), ones(len, 0xff);
        const Bytes ones_tag = tag_on(kPortable, ones_key, ones);
        for (Row path : paths()) EXPECT_EQ(tag_on(path, ones_key, ones), ones_tag) << row_name(path);
    }
}

// Carries that random data almost never produces: small r with all-ones
// blocks drives the accumulator to just below or past 2^130, where the
// carries out of the top words and the folds of every path decide the value.
// The lengths reach five strides of the widest row (and its rounds of
// several strides) plus a partial block; the short ones are checked against
// the unbounded reference, all of them against the portable row.
TEST(Paths, CarryEdgesOfSmallKeys) {
    std::size_t widest = 1;
    for (const poly1305::PathRow &row : poly1305::kPaths) widest = std::max(widest, row.stride_blocks);
    const std::uint32_t small_r[] = {1, 2, 3, 5, 10, 0x0fffffff};
    for (std::uint32_t r : small_r) {
        for (std::uint8_t s_byte : {0x00, 0xff}) {
            Bytes key(32, s_byte);
            for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i < 4 ? r >> (8 * i) : 0);
            for (std::size_t len = 16; len <= 16 * 5 * widest + 15; len += 8) {
                SCOPED_TRACE("r " + std::to_string(r) + ", s byte " + std::to_string(s_byte) + ", length " +
                             std::to_string(len));
                const Bytes ones(len, 0xff), expected = tag_on(kPortable, key, ones);
                if (len <= 8 * 16 + 15) EXPECT_EQ(expected, testing_support::reference_tag(key, ones));
                for (Row path : paths()) EXPECT_EQ(tag_on(path, key, ones), expected) << row_name(path);
            }
        }
    }
}

BigNum value(const std::uint32_t h[5]) { return BigNum::from_limbs(h, 5); }

// The largest limbs the bounds allow: the accumulator at 2^131 - 1 on entry,
// r with every clamped bit set (so its powers have the largest limbs too),
// all-ones blocks; one stride of the row, an odd and an even number of
// strides. Each row's result stays an ordinary accumulator (h[4] <= 4)
// congruent to the unbounded computation.
TEST(Paths, WorstCaseLimbs) {
    const std::uint8_t ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::uint32_t r[4], r_fold[4];
    poly1305::load_clamped_r(r, r_fold, ones);
    const BigNum p = testing_support::prime(), rv = BigNum::from_limbs(r, 4);
    const std::uint32_t start[5] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 7};
    const BigNum block = BigNum::from_le(ones, 16) + BigNum::pow2(128);

    for (Row path : paths()) {
        for (std::size_t strides : {1, 2, 3, 16}) {
            const std::size_t n = strides * poly1305::kPaths[path].stride_blocks;
            SCOPED_TRACE(std::string(row_name(path)) + ", blocks " + std::to_string(n));
            BigNum expected = value(start);
            for (std::size_t b = 0; b < n; ++b) expected = (expected + block) * rv % p;
            const Bytes blocks(16 * n, 0xff);
            std::uint32_t h[5] = {start[0], start[1], start[2], start[3], start[4]};
            poly1305::kPaths[path].absorb(h, r, blocks.data(), n);
            EXPECT_LE(h[4], 4u);
            EXPECT_EQ(value(h) % p, expected);
        }
    }
}

}  // namespace
