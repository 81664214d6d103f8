// Every row of the table of paths through the context, against the portable
// row and unbounded integers: every length up to 2048, splits, messages of
// megabytes, and keys that drive the accumulator to the carries. One body
// per behaviour for every row (TEST_P, row_test.h); rows this build or
// processor lacks are skipped, with the reason (BuildHasItsPaths says which
// must not be). The rows switching inside one message are the alternating
// choice of forced_path.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "forced_path.h"
#include "internal.h"
#include "poly1305.h"
#include "row_test.h"
#include "support.h"

using testing_support::Bytes;
using testing_support::RowChoice;

namespace {

const std::uint8_t *bytes_of(const Bytes &b) {
    static const std::uint8_t nothing = 0;
    return b.empty() ? &nothing : b.data();
}

// The tag of msg fed on the choice in pieces ending at cuts.
Bytes tag_on(const RowChoice &choice, const Bytes &key, const Bytes &msg, const std::vector<std::size_t> &cuts = {}) {
    Poly1305Context *ctx = nullptr;
    EXPECT_EQ(testing_support::open_on(choice, &ctx, key.data()), STATUS_OK);
    std::size_t at = 0, update = 0;
    auto feed = [&](std::size_t end) {
        testing_support::before_update(choice, ctx, update++);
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

const RowChoice kPortable = testing_support::on_row(0);

// Every row the build has is tested: a processor that lacks a built row's
// features fails here rather than passing on fewer rows. The one exception is
// AVX-512 IFMA, which few of the machines the tests run on have: its row runs
// natively where the processor has it and under Bochs everywhere else
// (tests/bochs/).
TEST(PathsTable, BuildHasItsPaths) {
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        if (poly1305::kPaths[row].needs == poly1305::kFeatureAvx512Ifma) continue;
        EXPECT_EQ(testing_support::row_runs(row), poly1305::kPaths[row].built)
            << poly1305::kPaths[row].name << ": built but not run by this processor";
    }
    EXPECT_TRUE(testing_support::row_runs(0));
}

// Run only where asked (--gtest_also_run_disabled_tests, as the Bochs run
// does): there every row the build has must run, AVX-512 IFMA included.
TEST(PathsTable, DISABLED_EveryBuiltRowRunsHere) {
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        EXPECT_EQ(testing_support::row_runs(row), poly1305::kPaths[row].built) << poly1305::kPaths[row].name;
    }
}

// Random pieces (some shorter than a stride, some many strides long) on the
// choice give the tag of the message in one call.
void expect_random_splits_agree(RowChoice choice, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, 64 + rng() % 4000);
        std::vector<std::size_t> cuts;
        for (std::size_t at = rng() % 300; at < msg.size(); at += rng() % (round % 2 ? 40 : 700)) {
            cuts.push_back(at);
        }
        EXPECT_EQ(tag_on(choice, key, msg, cuts), tag_on(kPortable, key, msg));
    }
}

// Each piece on the next row in turn.
TEST(PathsTable, SplitsThatSwitchRowAgree) {
    expect_random_splits_agree(testing_support::choice_number(testing_support::kChoiceCount - 1), 1306);
}

using Paths = testing_support::RowTest;
POLY1305_ON_EACH_ROW(Paths);

TEST_P(Paths, Rfc8439Vectors) {
    for (const auto &v : testing_support::load_vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(tag_on(testing_support::on_row(row()), v.key, v.message), v.tag);
    }
}

// Every length 0..2048 in one update: the portable row's tag; the portable
// row itself, at every 37th length (and the last), the unbounded
// reference's (which an emulator takes long to compute, so once).
TEST_P(Paths, AgreeForEveryLengthTo2048) {
    std::mt19937_64 rng(64);
    for (std::size_t len = 0; len <= 2048; ++len) {
        SCOPED_TRACE(len);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, len);
        const Bytes got = tag_on(testing_support::on_row(row()), key, msg);
        EXPECT_EQ(got, tag_on(kPortable, key, msg));
        if (row() == 0 && (len % 37 == 0 || len == 2048)) EXPECT_EQ(got, testing_support::reference_tag(key, msg));
    }
}

// Random pieces on the row.
TEST_P(Paths, SplitsAgree) { expect_random_splits_agree(testing_support::on_row(row()), 1305); }

TEST_P(Paths, AgreeOnMegabyteMessages) {
    std::mt19937_64 rng(7);
    const RowChoice on = testing_support::on_row(row());
    for (std::size_t len : {std::size_t{3} << 20, (std::size_t{5} << 20) + 37}) {
        SCOPED_TRACE(len);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, len);
        const Bytes portable = tag_on(kPortable, key, msg);
        EXPECT_EQ(tag_on(on, key, msg), portable);
        EXPECT_EQ(tag_on(on, key, msg, {len / 3, len / 3 + 5, len - 100}), portable);
        const Bytes ones_key(32, 0xff), ones(len, 0xff);
        EXPECT_EQ(tag_on(on, ones_key, ones), tag_on(kPortable, ones_key, ones));
    }
}

// Carries that random data almost never produces: small r with all-ones
// blocks drives the accumulator to just below or past 2^130, where the
// carries out of the top words and the folds of every row decide the value.
// The lengths reach five strides of the widest row (and its rounds of
// several strides) plus a partial block; the short ones are checked against
// the unbounded reference, all of them against the portable row.
TEST_P(Paths, CarryEdgesOfSmallKeys) {
    std::size_t widest = 1;
    for (const poly1305::PathRow &path : poly1305::kPaths) widest = std::max(widest, path.stride_blocks);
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
                EXPECT_EQ(tag_on(testing_support::on_row(row()), key, ones), expected);
            }
        }
    }
}

}  // namespace
