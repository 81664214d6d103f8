// Differential fuzzing: the library against OpenSSL's Poly1305 (EVP_MAC
// "POLY1305", public API only) and against its own one-call tag.
//
// Input layout (missing bytes read as zero):
//   bytes 0..31   key: r (first 16 bytes), s (last 16)
//   byte  32      control: bits 0-3 the number n of piece sizes that follow,
//                 bit 4 set: digest after every piece and check that tag too
//   n bytes       piece sizes 0..255, used in turn until the message ends
//   the rest      the message
// Every piece goes to poly1305_update in a buffer of exactly its size, so
// AddressSanitizer catches a read past the end of any piece (the buffers are
// made once per input and every way of running reads the same ones). Any difference
// aborts with the input's key, lengths and both tags.
//
// The expected tags are made once per input, in one pass: one OpenSSL
// context takes the pieces in turn, and the tag of each prefix is the final
// of a copy of it (EVP_MAC_CTX_dup), so the oracle's cost grows with the
// message, not with the message times its pieces. Then every way the
// library can run (tests/paths/forced_path.h: the shipped dispatch, each row
// of the table of paths forced, all of them alternating at every update)
// streams the same pieces against those tags.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "forced_path.h"
#include "poly1305.h"

namespace {

constexpr std::size_t kHeader = 33;

using testing_support::RowChoice;
using Tag = std::array<std::uint8_t, 16>;

void fail(const char *what, const char *run, const std::uint8_t *key, std::size_t len, const std::uint8_t *got,
          const std::uint8_t *want) {
    std::fprintf(stderr, "poly1305_fuzzer: %s (%s), message length %zu\n  key  ", what, run, len);
    for (int i = 0; i < 32; ++i) std::fprintf(stderr, "%02x", key[i]);
    std::fprintf(stderr, "\n  got  ");
    for (int i = 0; i < 16; ++i) std::fprintf(stderr, "%02x", got[i]);
    std::fprintf(stderr, "\n  want ");
    for (int i = 0; i < 16; ++i) std::fprintf(stderr, "%02x", want[i]);
    std::fprintf(stderr, "\n");
    std::abort();
}

void expect(bool ok, const char *call) {
    if (!ok) {
        std::fprintf(stderr, "poly1305_fuzzer: %s failed\n", call);
        std::abort();
    }
}

void expect_ok(std::int32_t status, const char *call) {
    if (status != STATUS_OK) {
        std::fprintf(stderr, "poly1305_fuzzer: %s returned %d\n", call, static_cast<int>(status));
        std::abort();
    }
}

// OpenSSL's tag of what ctx has taken, leaving ctx as it was.
Tag openssl_tag_so_far(EVP_MAC_CTX *ctx) {
    EVP_MAC_CTX *copy = EVP_MAC_CTX_dup(ctx);
    Tag tag;
    std::size_t out = 0;
    expect(copy != nullptr && EVP_MAC_final(copy, tag.data(), &out, 16) == 1 && out == 16, "EVP_MAC_final");
    EVP_MAC_CTX_free(copy);
    return tag;
}

// The sizes of the updates: the input's sizes in turn until the message
// ends (zero: an empty update). With no size above zero: those empty
// updates, then one call with the whole message.
std::vector<std::size_t> piece_sizes(const std::vector<std::uint8_t> &sizes, std::size_t len) {
    bool any_size = false;
    for (std::uint8_t n : sizes) any_size |= n != 0;
    std::vector<std::size_t> pieces;
    if (!any_size) {
        pieces.assign(sizes.size(), 0);
        pieces.push_back(len);
        return pieces;
    }
    for (std::size_t at = 0, i = 0; at < len; ++i) {
        const std::size_t n = sizes[i % sizes.size()] < len - at ? sizes[i % sizes.size()] : len - at;
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

// What every run must give: the tag after each piece (when the input asks
// for them), and the whole message's.
struct Expected {
    std::vector<Tag> after_piece;
    Tag whole;
};

Expected openssl_tags(const std::uint8_t key[32], const std::uint8_t *msg, const std::vector<std::size_t> &pieces,
                      bool digest_between) {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    expect(ctx != nullptr && EVP_MAC_init(ctx, key, 32, nullptr) == 1, "OpenSSL's EVP_MAC POLY1305");
    Expected out;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
        expect(EVP_MAC_update(ctx, msg + at, n) == 1, "EVP_MAC_update");
        at += n;
        if (digest_between) out.after_piece.push_back(openssl_tag_so_far(ctx));
    }
    out.whole = openssl_tag_so_far(ctx);
    EVP_MAC_CTX_free(ctx);
    return out;
}

Tag one_call_tag(const std::uint8_t key[32], const std::uint8_t *msg, std::size_t len) {
    Poly1305Context *ctx = nullptr;
    Tag tag;
    expect_ok(poly1305_init(&ctx, key, 16, key + 16, 16), "poly1305_init");
    expect_ok(poly1305_update(ctx, msg, len), "poly1305_update");
    expect_ok(poly1305_digest(ctx, tag.data(), 16), "poly1305_digest");
    expect_ok(poly1305_destroy(ctx), "poly1305_destroy");
    return tag;
}

// The pieces, each in a buffer of its own size.
struct Pieces {
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t *> buffers;
    Pieces(std::vector<std::size_t> piece_sizes, const std::uint8_t *msg) : sizes(std::move(piece_sizes)) {
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            buffers.push_back(static_cast<std::uint8_t *>(std::malloc(n == 0 ? 1 : n)));
            if (n != 0) std::memcpy(buffers.back(), msg + at, n);
            at += n;
        }
    }
    ~Pieces() {
        for (std::uint8_t *buffer : buffers) std::free(buffer);
    }
    Pieces(const Pieces &) = delete;
    Pieces &operator=(const Pieces &) = delete;
};

void check(const RowChoice &choice, const std::uint8_t key[32], const Pieces &pieces, std::size_t len,
           const Expected &want) {
    const char *name = testing_support::choice_name(choice);
    Poly1305Context *ctx = nullptr;
    expect_ok(testing_support::open_on(choice, &ctx, key), "poly1305_init");
    std::uint8_t got[16];
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces.sizes.size(); ++i) {
        const std::size_t n = pieces.sizes[i];
        testing_support::before_update(choice, ctx, i);
        expect_ok(poly1305_update(ctx, pieces.buffers[i], n), "poly1305_update");
        at += n;
        if (!want.after_piece.empty()) {
            expect_ok(poly1305_digest(ctx, got, 16), "poly1305_digest");
            if (std::memcmp(got, want.after_piece[i].data(), 16) != 0) {
                fail("tag of a prefix differs from OpenSSL", name, key, at, got, want.after_piece[i].data());
            }
        }
    }
    expect_ok(poly1305_digest(ctx, got, 16), "poly1305_digest");
    expect_ok(poly1305_destroy(ctx), "poly1305_destroy");
    if (std::memcmp(got, want.whole.data(), 16) != 0) {
        fail("streamed tag differs from OpenSSL", name, key, len, got, want.whole.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::uint8_t header[kHeader] = {};
    std::memcpy(header, data, size < kHeader ? size : kHeader);
    const std::size_t count = header[32] & 0x0f;
    const bool digest_between = (header[32] & 0x10) != 0;
    std::size_t at = size < kHeader ? size : kHeader;
    std::vector<std::uint8_t> sizes;
    for (; sizes.size() < count && at < size; ++at) sizes.push_back(data[at]);

    // The message in a buffer of its own size, so that reads past it are caught.
    const std::size_t len = size - at;
    std::uint8_t *msg = static_cast<std::uint8_t *>(std::malloc(len == 0 ? 1 : len));
    if (len != 0) std::memcpy(msg, data + at, len);
    const Pieces pieces(piece_sizes(sizes, len), msg);
    const Expected want = openssl_tags(header, msg, pieces.sizes, digest_between);
    const Tag one_call = one_call_tag(header, msg, len);
    if (one_call != want.whole) fail("one-call tag differs from OpenSSL", "dispatch", header, len, one_call.data(), want.whole.data());
    for (std::size_t number = 0; number < testing_support::kChoiceCount; ++number) {
        const RowChoice choice = testing_support::choice_number(number);
        if (testing_support::why_not(choice) == nullptr) check(choice, header, pieces, len, want);
    }
    std::free(msg);
    return 0;
}
