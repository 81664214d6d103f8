// Many threads at once, each with contexts of its own, all reading one shared
// key and one shared message that nobody writes. Built with ThreadSanitizer
// by the tsan preset, which then reports any data race inside the library;
// in every build the tags must match the ones computed beforehand.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "poly1305.h"
#include "support.h"

using testing_support::Bytes;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 40;

// Lengths around the block edges, and a few hundred bytes.
const std::size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 255, 256, 257, 1000};

Bytes one_call_tag(const Bytes &key, const Bytes &msg, std::size_t len) {
    Poly1305Context *ctx = nullptr;
    Bytes tag(16);
    EXPECT_EQ(poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16), STATUS_OK);
    EXPECT_EQ(poly1305_update(ctx, msg.data(), len), STATUS_OK);
    EXPECT_EQ(poly1305_digest(ctx, tag.data(), 16), STATUS_OK);
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
    return tag;
}

TEST(Threads, SharedKeyAndMessageOwnContexts) {
    std::mt19937_64 rng(5);
    const Bytes key = testing_support::random_bytes(rng, 32);
    const Bytes msg = testing_support::random_bytes(rng, 1000);
    std::vector<Bytes> expected;
    for (std::size_t len : kLengths) {
        expected.push_back(testing_support::reference_tag(key, Bytes(msg.begin(), msg.begin() + len)));
    }

    std::atomic<int> mismatches{0}, failed_calls{0};
    auto work = [&](int id) {
        for (int round = 0; round < kRounds; ++round) {
            // Two live contexts per thread, fed in turn in pieces whose size
            // depends on the thread, so the threads are at different places.
            for (std::size_t i = 0; i < sizeof kLengths / sizeof kLengths[0]; ++i) {
                const std::size_t len = kLengths[i];
                Poly1305Context *a = nullptr, *b = nullptr;
                int bad = 0;
                bad += poly1305_init(&a, key.data(), 16, key.data() + 16, 16) != STATUS_OK;
                bad += poly1305_init(&b, key.data(), 16, key.data() + 16, 16) != STATUS_OK;
                const std::size_t piece = 1 + static_cast<std::size_t>(id + round) % 23;
                for (std::size_t at = 0; at < len; at += piece) {
                    const std::size_t n = std::min(piece, len - at);
                    bad += poly1305_update(a, msg.data() + at, n) != STATUS_OK;
                    bad += poly1305_update(b, msg.data() + at, n) != STATUS_OK;
                }
                std::uint8_t tag_a[16], tag_b[16];
                bad += poly1305_digest(a, tag_a, 16) != STATUS_OK;
                bad += poly1305_digest(b, tag_b, 16) != STATUS_OK;
                bad += poly1305_destroy(a) != STATUS_OK;
                bad += poly1305_destroy(b) != STATUS_OK;
                failed_calls += bad;
                mismatches += Bytes(tag_a, tag_a + 16) != expected[i];
                mismatches += Bytes(tag_b, tag_b + 16) != expected[i];
            }
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(work, id);
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed_calls.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    // The shared inputs are unchanged, and still give the same tags.
    for (std::size_t i = 0; i < sizeof kLengths / sizeof kLengths[0]; ++i) {
        EXPECT_EQ(one_call_tag(key, msg, kLengths[i]), expected[i]) << kLengths[i];
    }
}

}  // namespace
