// The library's own dispatch (src/dispatch.cpp): a context stays on the
// rows that need no question without asking the processor until one update brings
// kDetectUpdateBytes of whole blocks, or the whole blocks it has been given
// reach kDetectTotalBytes in total, however they were split; then it asks once
// and records the answer. Tags stay those of the unbounded reference
// throughout. (That its next long updates then run the vector paths is shown
// by path_probe.cpp, under callgrind.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "internal.h"
#include "poly1305.h"
#include "row_test.h"
#include "support.h"

using testing_support::Bytes;

namespace {

// Whether some built row needs a feature the build does not assume: only
// then is there a question to ask.
bool build_asks() {
    const std::uint32_t assumed = poly1305::kAssumedFeatures;
    for (const poly1305::PathRow &row : poly1305::kPaths) {
        if (row.built && (row.needs & ~assumed) != 0) return true;
    }
    return false;
}

// What a context records once it has asked: every row this processor runs.
std::uint32_t decided_path() {
    std::uint32_t rows = 0;
    for (std::size_t row : testing_support::runnable_rows()) rows |= 1u << row;
    return poly1305::kRowsKnown | rows;
}

TEST(Dispatch, AsksOnceALongUpdateOrTheTotalRepaysIt) {
    constexpr std::size_t kUpdate = poly1305::kDetectUpdateBytes, kTotal = poly1305::kDetectTotalBytes;
    struct Case {
        const char *why;
        std::size_t piece;  // update size; the last piece may be shorter
        std::size_t total;
        bool asks;
    };
    const Case cases[] = {
        {"one update of the threshold asks at once", kUpdate, kUpdate, true},
        {"one update a block short of it does not", kUpdate - 1, kUpdate - 1, false},
        {"short updates below the total threshold: no question", 1000, kTotal - 1, false},
        {"a stream of 4 KiB pieces asks once the total is reached", 4096, kTotal + 3 * 4096, true},
        {"8 KiB pieces ending a byte short of the total: no question", 8192, kTotal - 1, false},
        {"7-byte pieces: blocks completed across updates count too", 7, kTotal + 16, true},
    };
    std::mt19937_64 rng(99);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, c.total);
        Poly1305Context *ctx = nullptr;
        ASSERT_EQ(poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16), STATUS_OK);
        for (std::size_t at = 0; at < msg.size(); at += c.piece) {
            ASSERT_EQ(poly1305_update(ctx, msg.data() + at, std::min(c.piece, msg.size() - at)), STATUS_OK);
        }
        EXPECT_EQ(ctx->rows, c.asks && build_asks() ? decided_path() : 0u);
        Bytes tag(16);
        ASSERT_EQ(poly1305_digest(ctx, tag.data(), 16), STATUS_OK);
        EXPECT_EQ(tag, testing_support::reference_tag(key, msg));
        EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
    }
}

// A long update asks the processor and takes the fastest row it runs: under
// Bochs, which emulates AVX-512 IFMA, that is the IFMA row.
TEST(Dispatch, ALongUpdateTakesTheFastestRowHere) {
    std::mt19937_64 rng(5);
    const Bytes key = testing_support::random_bytes(rng, 32);
    const Bytes msg = testing_support::random_bytes(rng, poly1305::kDetectUpdateBytes);
    Poly1305Context *ctx = nullptr;
    ASSERT_EQ(poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16), STATUS_OK);
    ASSERT_EQ(poly1305_update(ctx, msg.data(), msg.size()), STATUS_OK);
    const std::size_t fastest = testing_support::runnable_rows().back();
    std::printf("a %zu-byte update takes the %s row here\n", msg.size(), poly1305::kPaths[fastest].name);
    if (build_asks()) EXPECT_EQ(ctx->rows, decided_path());
    const std::uint32_t rows = poly1305::choose_rows(ctx, msg.size() / 16);
    EXPECT_NE(rows >> fastest & 1, 0u);
    for (std::size_t row = fastest + 1; row < poly1305::kPathCount; ++row) EXPECT_EQ(rows >> row & 1, 0u);
    EXPECT_LE(poly1305::kPaths[fastest].min_bytes, msg.size()) << "so the update gives it its strides";
    // The portable row's tag is the reference here: the unbounded one would
    // take minutes under Bochs.
    Poly1305Context *portable = nullptr;
    ASSERT_EQ(testing_support::open_on(testing_support::on_row(0), &portable, key.data()), STATUS_OK);
    ASSERT_EQ(poly1305_update(portable, msg.data(), msg.size()), STATUS_OK);
    Bytes tag(16), want(16);
    ASSERT_EQ(poly1305_digest(ctx, tag.data(), 16), STATUS_OK);
    ASSERT_EQ(poly1305_digest(portable, want.data(), 16), STATUS_OK);
    EXPECT_EQ(tag, want);
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
    EXPECT_EQ(poly1305_destroy(portable), STATUS_OK);
}

// The IFMA part of the question, a pure function of what cpuid and XGETBV
// report: every feature and every state bit it needs, and each one missing.
TEST(ProcessorCheck, Table) {
    constexpr std::uint32_t kF = 1u << 16, kIfma = 1u << 21, kVl = 1u << 31;
    constexpr std::uint32_t kStates = 0xe6;  // XCR0 bits 1, 2, 5, 6, 7
    struct Case {
        const char *name;
        std::uint32_t leaf7_ebx, xcr0_lo;
        bool usable;
    };
    const Case cases[] = {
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
    for (const Case &c : cases) {
        EXPECT_EQ(poly1305::processor_has_avx512ifma(c.leaf7_ebx, c.xcr0_lo), c.usable) << c.name;
    }
}

// The question's answer against the compiler's own view of this processor
// (which also checks that the operating system saves the registers).
TEST(Dispatch, ProcessorFeaturesAgreeWithTheCompiler) {
    const std::uint32_t features = poly1305::processor_features();
    bool asks = false;
    for (const poly1305::PathRow &row : poly1305::kPaths) asks = asks || (row.built && row.needs != 0);
    if (!asks) {
        EXPECT_EQ(features, poly1305::kAssumedFeatures) << "no row of this build needs a feature";
        return;
    }
#if defined(__x86_64__)
    EXPECT_EQ((features & poly1305::kFeatureAvx2) != 0,
              (poly1305::kAssumedFeatures & poly1305::kFeatureAvx2) != 0 || __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ((features & poly1305::kFeatureAvx512Ifma) != 0,
              __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                  __builtin_cpu_supports("avx512ifma"));
#endif
}

}  // namespace
