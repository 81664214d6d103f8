// Key hygiene: what the library leaves behind in memory it gives up.
//
// This program replaces free for the whole process (the shared library's call
// resolves to it) and copies the block it is handed before passing it to the
// C library's allocator: poly1305_destroy must hand over a context that is
// zero throughout. Then it looks at the stack poly1305_digest used, after it
// returned, for the key words of its copy of the context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "poly1305.h"

extern "C" void __libc_free(void *);

namespace {
const void *watched = nullptr;  // the block whose contents free should keep
bool seen = false;
std::uint8_t freed[sizeof(Poly1305Context)];
}  // namespace

extern "C" void free(void *p) {
    if (p != nullptr && p == watched) {
        std::memcpy(freed, p, sizeof freed);
        seen = true;
        watched = nullptr;
    }
    __libc_free(p);
}

namespace {

// Key halves and message bytes that cannot occur by chance in memory.
struct Secrets {
    std::uint8_t key[32];
    std::uint8_t msg[45];  // two full blocks and 13 pending bytes, so digest absorbs a block
    Secrets() {
        for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xa7 ^ (i * 29));
        for (int i = 0; i < 45; ++i) msg[i] = static_cast<std::uint8_t>(0x3c ^ (i * 53));
    }
};

bool contains(const std::uint8_t *area, std::size_t n, const std::uint8_t *what, std::size_t len) {
    return std::search(area, area + n, what, what + len) != area + n;
}

// The s half as a context keeps it: four little-endian words, each stored in
// the processor's own byte order (the key's bytes themselves on little-endian
// machines, each word reversed on big-endian ones).
struct StoredWords {
    std::uint8_t bytes[16];
    explicit StoredWords(const std::uint8_t *half) {
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t *b = half + 4 * i;
            const std::uint32_t word = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                       std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
            std::memcpy(bytes + 4 * i, &word, 4);
        }
    }
};

TEST(Hygiene, DestroyHandsFreeAZeroedContext) {
    const Secrets sec;
    struct Case {
        const char *name;
        std::size_t msg_len;
    };
    // A fresh context holds the key; after updates also h and pending bytes.
    const Case cases[] = {{"fresh", 0}, {"one block", 16}, {"pending bytes", 45}};
    const StoredWords s_words(sec.key + 16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Poly1305Context *ctx = nullptr;
        ASSERT_EQ(poly1305_init(&ctx, sec.key, 16, sec.key + 16, 16), STATUS_OK);
        if (c.msg_len != 0) ASSERT_EQ(poly1305_update(ctx, sec.msg, c.msg_len), STATUS_OK);
        // The check means something only if the context held the secret.
        ASSERT_TRUE(contains(reinterpret_cast<const std::uint8_t *>(ctx), sizeof *ctx, s_words.bytes, 16));
        seen = false;
        watched = ctx;
        ASSERT_EQ(poly1305_destroy(ctx), STATUS_OK);
        ASSERT_TRUE(seen) << "poly1305_destroy did not call free on the context";
        const std::uint8_t zero[sizeof freed] = {};
        EXPECT_EQ(std::memcmp(freed, zero, sizeof freed), 0)
            << "the context reached free with bytes left in it";
    }
}

// The dead stack below the caller: a large local array that is never written
// lies over the frames of the calls made just before. The empty asm tells the
// compiler the array may have been written, so its bytes are really read.
constexpr std::size_t kStackArea = 16384;

__attribute__((noinline)) bool dead_stack_holds(const std::uint8_t *what, std::size_t len) {
    std::uint8_t area[kStackArea];
    __asm__ volatile("" : : "r"(area) : "memory");
    return contains(area, sizeof area, what, len);
}

// A frame that keeps a copy of the secret and does not wipe it: the scan must
// find it, or it proves nothing on this compiler.
__attribute__((noinline)) void leave_copy_on_stack(const std::uint8_t *secret, std::size_t len) {
    std::uint8_t copy[64];
    std::memcpy(copy, secret, len);
    __asm__ volatile("" : : "r"(copy) : "memory");
}

__attribute__((noinline)) void clear_dead_stack() {
    std::uint8_t area[kStackArea];
    std::memset(area, 0, sizeof area);
    __asm__ volatile("" : : "r"(area) : "memory");
}

__attribute__((noinline)) void digest_once(const Poly1305Context *ctx) {
    std::uint8_t tag[16];
    EXPECT_EQ(poly1305_digest(ctx, tag, 16), STATUS_OK);
    __asm__ volatile("" : : "r"(tag) : "memory");
}

TEST(Hygiene, DigestLeavesNoCopyOnTheStack) {
    const Secrets sec;
    Poly1305Context *ctx = nullptr;
    ASSERT_EQ(poly1305_init(&ctx, sec.key, 16, sec.key + 16, 16), STATUS_OK);
    ASSERT_EQ(poly1305_update(ctx, sec.msg, sizeof sec.msg), STATUS_OK);
    const std::uint8_t *s_half = sec.key + 16;
    const StoredWords s_words(s_half);

    const auto *r_clamped = reinterpret_cast<const std::uint8_t *>(ctx->r);
    const auto *r_fold = reinterpret_cast<const std::uint8_t *>(ctx->r_fold);
    // The first call through the PLT runs the dynamic linker's resolver,
    // which saves every vector register (with whatever key words init and
    // update left there) on the stack: not the library's doing.
    digest_once(ctx);

    // The scan sees an unwiped copy in a dead frame, and clearing removes it.
    leave_copy_on_stack(s_half, 16);
    ASSERT_TRUE(dead_stack_holds(s_half, 16)) << "the scan cannot see dead frames here";
    clear_dead_stack();
    ASSERT_FALSE(dead_stack_holds(s_half, 16));

    struct Secret {
        const char *name;
        const std::uint8_t *bytes;
        std::size_t len;
    };
    const Secret secrets[] = {
        {"the s half", s_half, 16},
        {"the s half as stored words", s_words.bytes, 16},
        {"the clamped r", r_clamped, 16},
        {"the folding multipliers", r_fold, 16}};
    for (const Secret &secret : secrets) {
        SCOPED_TRACE(secret.name);
        clear_dead_stack();
        digest_once(ctx);
        EXPECT_FALSE(dead_stack_holds(secret.bytes, secret.len)) << "left on the stack by poly1305_digest";
    }
    ASSERT_EQ(poly1305_destroy(ctx), STATUS_OK);
}

}  // namespace
