// The library's own dispatch (src/dispatch.cpp): a context asks the processor
// only once an update long enough to repay the question arrives, records the
// answer, and the tags stay those of the unbounded reference throughout.
#include <gtest/gtest.h>

#include <random>

#include "internal.h"
#include "poly1305.h"
#include "support.h"

using testing_support::Bytes;

namespace {

TEST(Dispatch, DecidesOncePerContextOnALongUpdate) {
    std::mt19937_64 rng(99);
    const Bytes key = testing_support::random_bytes(rng, 32);
    const Bytes msg = testing_support::random_bytes(rng, 40000);
    Poly1305Context *ctx = nullptr;
    ASSERT_EQ(poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16), STATUS_OK);
    // Short updates, many of them: no question asked, no path recorded.
    std::size_t at = 0;
    for (; at < 20000; at += 1000) ASSERT_EQ(poly1305_update(ctx, msg.data() + at, 1000), STATUS_OK);
    EXPECT_EQ(ctx->path, poly1305::kPathUndecided);
    // One long update decides, unless the build fixed the path.
    ASSERT_EQ(poly1305_update(ctx, msg.data() + at, 16384 + 5), STATUS_OK);
    at += 16384 + 5;
    const std::uint32_t expected = POLY1305_ASSUME_AVX2 || !POLY1305_AVX2 ? poly1305::kPathUndecided
                                   : __builtin_cpu_supports("avx2")       ? poly1305::kPathAvx2
                                                                          : poly1305::kPathPortable;
    EXPECT_EQ(ctx->path, expected);
    ASSERT_EQ(poly1305_update(ctx, msg.data() + at, msg.size() - at), STATUS_OK);
    Bytes tag(16);
    ASSERT_EQ(poly1305_digest(ctx, tag.data(), 16), STATUS_OK);
    EXPECT_EQ(tag, testing_support::reference_tag(key, msg));
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
}

}  // namespace
