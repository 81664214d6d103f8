// The library through its C boundary: published vectors, the
// unbounded-integer reference, streaming and statuses. The suites that open
// contexts take where those run as their parameter: abi_test, linked with
// the shipped shared library, has one instance, the library's own choice of
// rows; abi_rows_test (tests/paths/), the same file built with
// POLY1305_TEST_ON_ROWS and linked with the core's objects, runs them on each
// row of the table of paths (row_test.h).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "poly1305.h"
#include "support.h"

using testing_support::Bytes;

#ifdef POLY1305_TEST_ON_ROWS
#include "row_test.h"
using OnContexts = testing_support::RowTest;
// Both branches define the same two names, OnContexts and this macro, so the suites below compile
// unchanged in either build.
#define POLY1305_ON_EACH_PLACE(suite) POLY1305_ON_EACH_ROW(suite)
#else
// The shipped library as it is: open() is its poly1305_init.
class OnContexts : public ::testing::TestWithParam<const char *> {
public:
    // The key is one 32-byte buffer: bytes 0 to 15 are r, bytes 16 to 31 are s. A caller that gets
    // STATUS_OK owns the context and ends it with poly1305_destroy.
    std::int32_t open(Poly1305Context **out, const std::uint8_t *key) const {
        return poly1305_init(out, key, 16, key + 16, 16);
    }
};
// The empty prefix and the name generator give test names such as Vectors.Rfc8439/shipped; without
// the generator gtest would number the instance instead.
#define POLY1305_ON_EACH_PLACE(suite)                                  \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values("shipped"), \
                             [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); })
#endif

namespace {

using Vectors = OnContexts;
using Keys = OnContexts;
using Streaming = OnContexts;
using Boundary = OnContexts;
// The four suites are aliases of one fixture type and differ only by name, so each needs an
// instantiation of its own: a suite without one has no parameter to run with.
POLY1305_ON_EACH_PLACE(Vectors);
POLY1305_ON_EACH_PLACE(Keys);
POLY1305_ON_EACH_PLACE(Streaming);
POLY1305_ON_EACH_PLACE(Boundary);

// An empty vector's data() may be null, which update refuses even for length 0.
const std::uint8_t *bytes_of(const Bytes &b) {
    // Static, so that the pointer outlives the call. It stands for an empty message, so it only
    // ever goes with length 0.
    static const std::uint8_t nothing = 0;
    return b.empty() ? &nothing : b.data();
}

// The tag of msg fed in pieces ending at cuts, on a context the test opens.
Bytes tag_in_pieces(const OnContexts &test, const Bytes &key, const Bytes &msg, const std::vector<std::size_t> &cuts) {
    Poly1305Context *ctx = nullptr;
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning Bytes cannot do. A failure is recorded and the calls go on.
    EXPECT_EQ(test.open(&ctx, key.data()), STATUS_OK);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // Cuts must not decrease and must not pass msg.size(), or the unsigned cut - at wraps to a
        // huge length. For 50 bytes and cuts {10} the updates take 10 and then, after the loop, 40
        // bytes. A cut at 0 or a repeated cut gives an update of length 0.
        EXPECT_EQ(poly1305_update(ctx, bytes_of(msg) + at, cut - at), STATUS_OK);
        at = cut;
    }
    // The tail after the last cut. With no cuts this is the whole message in one call, which is
    // how tag_of uses it.
    EXPECT_EQ(poly1305_update(ctx, bytes_of(msg) + at, msg.size() - at), STATUS_OK);
    Bytes tag(16);
    EXPECT_EQ(poly1305_digest(ctx, tag.data(), tag.size()), STATUS_OK);
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
    return tag;
}

Bytes tag_of(const OnContexts &test, const Bytes &key, const Bytes &msg) { return tag_in_pieces(test, key, msg, {}); }

TEST_P(Vectors, Rfc8439) {
    const auto vectors = testing_support::load_vectors();
    // Without this floor an empty or shortened list would let the loop pass having checked little
    // or nothing.
    ASSERT_GE(vectors.size(), 12u);
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(tag_of(*this, v.key, v.message), v.tag);
        // The reference is held to the published tags too, since the other tests take its answer
        // as the right one.
        EXPECT_EQ(testing_support::reference_tag(v.key, v.message), v.tag);
    }
}

// Random keys and messages of every length across the first few blocks, and
// keys and messages of all-ones bytes, which push every limb to its maximum.
TEST_P(Vectors, AgreeWithUnboundedReference) {
    // A fixed seed repeats the same keys and messages on each run, so a failing length can be
    // reproduced.
    std::mt19937_64 rng(1305);
    // 300 bytes are 18 blocks and 12 bytes, so every remainder from 0 to 15 is met after each
    // count of 0 to 17 whole blocks.
    for (std::size_t len = 0; len <= 300; ++len) {
        SCOPED_TRACE(len);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, len);
        EXPECT_EQ(tag_of(*this, key, msg), testing_support::reference_tag(key, msg));
        const Bytes ones_key(32, 0xff), ones_msg(len, 0xff);
        EXPECT_EQ(tag_of(*this, ones_key, ones_msg), testing_support::reference_tag(ones_key, ones_msg));
    }
}

TEST_P(Keys, ZeroRGivesTheSHalfForAnyMessage) {
    Bytes key(32, 0);
    // The cast keeps the low byte: i = 16 gives 0x100, stored as 0x00, and i = 31 gives 0x10f,
    // stored as 0x0f. So s is the bytes 00 to 0f, all different, and a misplaced byte shows.
    for (int i = 16; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xf0 + i);
    const Bytes s(key.begin() + 16, key.end());
    // With r = 0 each multiplication makes the accumulator 0, so the tag is 0 + s whatever was
    // absorbed. The lengths are no block, a partial one, one exactly, one and a byte, and six and
    // 4 bytes.
    for (std::size_t len : {0, 1, 16, 17, 100}) {
        EXPECT_EQ(tag_of(*this, key, Bytes(len, 0xa5)), s) << len;
    }
}

// Splitting a message never changes its tag: one call, every single split
// point of a three-block message, byte by byte, and random pieces.
TEST_P(Streaming, TagDoesNotDependOnSplits) {
    std::mt19937_64 rng(17);
    const Bytes key = testing_support::random_bytes(rng, 32);
    const Bytes msg = testing_support::random_bytes(rng, 50);
    const Bytes whole = tag_of(*this, key, msg);
    EXPECT_EQ(whole, testing_support::reference_tag(key, msg));
    // 50 bytes are three blocks and 2 bytes. The end values 0 and 50 are included on purpose: they
    // make the first or the last update empty.
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        EXPECT_EQ(tag_in_pieces(*this, key, msg, {cut}), whole) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    // Cuts 1 to 49 make 49 one-byte updates, and the tail update brings the fiftieth byte.
    for (std::size_t i = 1; i < msg.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(tag_in_pieces(*this, key, msg, every_byte), whole);

    const Bytes big = testing_support::random_bytes(rng, 5000);
    const Bytes big_whole = tag_of(*this, key, big);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> cuts;
        // Steps are 0 to 39 bytes, so pieces range from empty to two blocks and 7 bytes and start
        // at any offset within a block. The loop condition keeps each cut below big.size(), and
        // the steps keep them in order, as tag_in_pieces needs.
        for (std::size_t at = rng() % 40; at < big.size(); at += rng() % 40) cuts.push_back(at);
        EXPECT_EQ(tag_in_pieces(*this, key, big, cuts), big_whole) << "round " << round;
    }
}

TEST_P(Streaming, DigestLeavesTheContextAsItWas) {
    std::mt19937_64 rng(5);
    const Bytes key = testing_support::random_bytes(rng, 32);
    const Bytes msg = testing_support::random_bytes(rng, 45);
    Poly1305Context *ctx = nullptr;
    ASSERT_EQ(open(&ctx, key.data()), STATUS_OK);
    Bytes first(16), again(16), whole(16);
    // Empty message: the tag is s.
    ASSERT_EQ(poly1305_digest(ctx, first.data(), 16), STATUS_OK);
    EXPECT_EQ(first, Bytes(key.begin() + 16, key.end()));
    ASSERT_EQ(poly1305_update(ctx, msg.data(), 0), STATUS_OK);
    ASSERT_EQ(poly1305_digest(ctx, again.data(), 16), STATUS_OK);
    EXPECT_EQ(again, first);
    // Digest part-way (a pending partial block), twice, then go on.
    ASSERT_EQ(poly1305_update(ctx, msg.data(), 20), STATUS_OK);
    // The 20 bytes are one block and 4 bytes of the next. Were the padding of those 4 bytes kept
    // in the context, the second digest or the final tag would differ.
    ASSERT_EQ(poly1305_digest(ctx, first.data(), 16), STATUS_OK);
    ASSERT_EQ(poly1305_digest(ctx, again.data(), 16), STATUS_OK);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, testing_support::reference_tag(key, Bytes(msg.begin(), msg.begin() + 20)));
    // The other 25 bytes start in mid-block: 12 complete the second block and 13 are left for a
    // partial third.
    ASSERT_EQ(poly1305_update(ctx, msg.data() + 20, msg.size() - 20), STATUS_OK);
    ASSERT_EQ(poly1305_digest(ctx, whole.data(), 16), STATUS_OK);
    EXPECT_EQ(whole, testing_support::reference_tag(key, msg));
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
}

TEST_P(Streaming, ContextsFromOneKeyAreIndependent) {
    std::mt19937_64 rng(9);
    const Bytes key = testing_support::random_bytes(rng, 32);
    const Bytes a = testing_support::random_bytes(rng, 33), b = testing_support::random_bytes(rng, 70);
    Poly1305Context *ca = nullptr, *cb = nullptr;
    ASSERT_EQ(open(&ca, key.data()), STATUS_OK);
    ASSERT_EQ(open(&cb, key.data()), STATUS_OK);
    // The calls are interleaved so that the first context holds an unfinished block of 10 bytes
    // while the second takes its whole message; state shared between them would spoil one of the
    // tags.
    ASSERT_EQ(poly1305_update(ca, a.data(), 10), STATUS_OK);
    ASSERT_EQ(poly1305_update(cb, b.data(), b.size()), STATUS_OK);
    ASSERT_EQ(poly1305_update(ca, a.data() + 10, a.size() - 10), STATUS_OK);
    Bytes ta(16), tb(16);
    ASSERT_EQ(poly1305_digest(ca, ta.data(), 16), STATUS_OK);
    ASSERT_EQ(poly1305_digest(cb, tb.data(), 16), STATUS_OK);
    EXPECT_EQ(ta, testing_support::reference_tag(key, a));
    EXPECT_EQ(tb, testing_support::reference_tag(key, b));
    poly1305_destroy(ca);
    poly1305_destroy(cb);
}

// --- The boundary: every status, in the order the checks are made. ---

constexpr std::uintptr_t kUnwritten = 0x5a5a5a5a;

TEST_P(Boundary, InitChecksNullsThenLengths) {
    struct Case {
        const char *why;
        bool out, r, s;
        std::size_t r_len, s_len;
        std::int32_t status;
    };
    // Rows with both a null and a bad length expect the null status, which fixes the order of the
    // checks. The length rows on either side of 16 show that a half must be exactly 16 bytes, not
    // at least 16.
    const Case cases[] = {
        {"out null", false, true, true, 16, 16, STATUS_NULL_ARGUMENT},
        {"r null", true, false, true, 16, 16, STATUS_NULL_ARGUMENT},
        {"s null, before a bad length", true, true, false, 7, 16, STATUS_NULL_ARGUMENT},
        {"all null, bad lengths", false, false, false, 0, 0, STATUS_NULL_ARGUMENT},
        {"r half short", true, true, true, 15, 16, STATUS_KEY_SIZE},
        {"r half long", true, true, true, 17, 16, STATUS_KEY_SIZE},
        {"s half long", true, true, true, 16, 32, STATUS_KEY_SIZE},
        {"s half short", true, true, true, 16, 0, STATUS_KEY_SIZE},
        {"both halves 32", true, true, true, 32, 32, STATUS_KEY_SIZE},
        {"whole key as r", true, true, true, 32, 16, STATUS_KEY_SIZE},
        {"lengths near 2^64", true, true, true, SIZE_MAX, SIZE_MAX, STATUS_KEY_SIZE},
        {"good", true, true, true, 16, 16, STATUS_OK},
    };
    const std::uint8_t key[32] = {1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The handle starts as a marker and not as null, so that a refused call that stores even a
        // null is noticed. The marker is only compared, never followed.
        auto *handle = reinterpret_cast<Poly1305Context *>(kUnwritten);
        // Called directly, because open() as defined above always passes both halves with length
        // 16.
        EXPECT_EQ(poly1305_init(c.out ? &handle : nullptr, c.r ? key : nullptr, c.r_len,
                                c.s ? key + 16 : nullptr, c.s_len),
                  c.status);
        if (c.status == STATUS_OK) {
            EXPECT_NE(handle, reinterpret_cast<Poly1305Context *>(kUnwritten));
            EXPECT_EQ(poly1305_destroy(handle), STATUS_OK);
        } else {
            EXPECT_EQ(handle, reinterpret_cast<Poly1305Context *>(kUnwritten));
        }
    }
}

TEST_P(Boundary, UpdateDigestDestroyStatuses) {
    // As little-endian numbers r is 3 and s is 9. A nonzero r matters: with r = 0 absorbed bytes
    // would not show in the tag.
    const std::uint8_t key[32] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    Poly1305Context *ctx = nullptr;
    ASSERT_EQ(open(&ctx, key), STATUS_OK);
    const std::uint8_t data[3] = {1, 2, 3};
    Bytes before(16);
    // The baseline for the rest of the test: nothing has been absorbed, so this is s, byte 9 and
    // fifteen zeros.
    ASSERT_EQ(poly1305_digest(ctx, before.data(), 16), STATUS_OK);

    struct UpdateCase {
        const char *why;
        bool ctx, in;
        std::size_t len;
        std::int32_t status;
    };
    const UpdateCase updates[] = {
        {"null context", false, true, 3, STATUS_NULL_ARGUMENT},
        {"null data", true, false, 3, STATUS_NULL_ARGUMENT},
        {"null data, length 0", true, false, 0, STATUS_NULL_ARGUMENT},
        {"null both, length 0", false, false, 0, STATUS_NULL_ARGUMENT},
        {"length 0 changes nothing", true, true, 0, STATUS_OK},
    };
    for (const UpdateCase &c : updates) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(poly1305_update(c.ctx ? ctx : nullptr, c.in ? data : nullptr, c.len), c.status);
        Bytes now(16);
        // The digest always asks the real context, also after a call that was given null, to show
        // that no refused or empty update changed it.
        ASSERT_EQ(poly1305_digest(ctx, now.data(), 16), STATUS_OK);
        EXPECT_EQ(now, before);
    }

    struct DigestCase {
        const char *why;
        bool ctx, tag;
        std::size_t tag_len;
        std::int32_t status;
    };
    const DigestCase digests[] = {
        {"null context", false, true, 16, STATUS_NULL_ARGUMENT},
        {"null context, bad length", false, true, 15, STATUS_NULL_ARGUMENT},
        {"null tag", true, false, 16, STATUS_NULL_ARGUMENT},
        {"null tag, bad length", true, false, 32, STATUS_NULL_ARGUMENT},
        {"tag 15", true, true, 15, STATUS_DIGEST_SIZE},
        {"tag 17", true, true, 17, STATUS_DIGEST_SIZE},
        {"tag 32", true, true, 32, STATUS_DIGEST_SIZE},
        {"tag 0", true, true, 0, STATUS_DIGEST_SIZE},
        {"tag 16", true, true, 16, STATUS_OK},
    };
    for (const DigestCase &c : digests) {
        SCOPED_TRACE(c.why);
        // 40 bytes leave room beyond the longest length tried, 32, so a tag written to a refused
        // length, or past byte 16, lands inside the buffer and is seen.
        std::array<std::uint8_t, 40> buffer;
        buffer.fill(0xee);
        EXPECT_EQ(poly1305_digest(c.ctx ? ctx : nullptr, c.tag ? buffer.data() : nullptr, c.tag_len),
                  c.status);
        // On success 16 bytes must equal the baseline and the other 24 still be 0xee. On refusal
        // written is 0: the first comparison is of two empty ranges and all 40 bytes must still be
        // 0xee.
        const std::size_t written = c.status == STATUS_OK ? 16 : 0;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), Bytes(before.begin(), before.begin() + written));
        EXPECT_EQ(Bytes(buffer.begin() + written, buffer.end()), Bytes(buffer.size() - written, 0xee));
    }

    // The refused null call comes first; the context is still live and is released by the next
    // line.
    EXPECT_EQ(poly1305_destroy(nullptr), STATUS_NULL_ARGUMENT);
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
}

TEST_P(Boundary, ModuleEntryPointReturnsNull) {
    // PyInit__poly1305 is the name CPython looks up when it imports an extension module called
    // _poly1305. Calling it three times checks that the answer stays null on repeated calls.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PyInit__poly1305(), nullptr);
}

}  // namespace
