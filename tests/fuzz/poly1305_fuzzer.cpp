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
// AddressSanitizer catches a read past the end of any piece. Any difference
// aborts with the input's key, lengths and both tags.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "forced_path.h"
#include "poly1305.h"

namespace {

constexpr std::size_t kHeader = 33;

// Each way the library can run meets every input: the shipped dispatch, each
// row of the table of paths forced in turn (tests/paths/forced_path.cpp), and
// all of them alternating at every update.
using Implementation = testing_support::ForcedRun;

void fail(const char *what, const Implementation &impl, const std::uint8_t *key, std::size_t len,
          const std::uint8_t *got, const std::uint8_t *want) {
    std::fprintf(stderr, "poly1305_fuzzer: %s (%s), message length %zu\n  key  ", what, impl.name, len);
    for (int i = 0; i < 32; ++i) std::fprintf(stderr, "%02x", key[i]);
    std::fprintf(stderr, "\n  got  ");
    for (int i = 0; i < 16; ++i) std::fprintf(stderr, "%02x", got[i]);
    std::fprintf(stderr, "\n  want ");
    for (int i = 0; i < 16; ++i) std::fprintf(stderr, "%02x", want[i]);
    std::fprintf(stderr, "\n");
    std::abort();
}

void openssl_tag(const std::uint8_t key[32], const std::uint8_t *msg, std::size_t len, std::uint8_t tag[16]) {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    std::size_t out = 0;
    if (ctx == nullptr || EVP_MAC_init(ctx, key, 32, nullptr) != 1 || EVP_MAC_update(ctx, msg, len) != 1 ||
        EVP_MAC_final(ctx, tag, &out, 16) != 1 || out != 16) {
        std::fprintf(stderr, "poly1305_fuzzer: OpenSSL's EVP_MAC POLY1305 failed\n");
        std::abort();
    }
    EVP_MAC_CTX_free(ctx);
}

void expect_ok(std::int32_t status, const char *call) {
    if (status != STATUS_OK) {
        std::fprintf(stderr, "poly1305_fuzzer: %s returned %d\n", call, static_cast<int>(status));
        std::abort();
    }
}

void one_call_tag(const std::uint8_t key[32], const std::uint8_t *msg, std::size_t len, std::uint8_t tag[16]) {
    Poly1305Context *ctx = nullptr;
    expect_ok(poly1305_init(&ctx, key, 16, key + 16, 16), "poly1305_init");
    expect_ok(poly1305_update(ctx, msg, len), "poly1305_update");
    expect_ok(poly1305_digest(ctx, tag, 16), "poly1305_digest");
    expect_ok(poly1305_destroy(ctx), "poly1305_destroy");
}

void check(const Implementation &impl, const std::uint8_t key[32], const std::uint8_t *control,
           const std::vector<std::uint8_t> &sizes, const std::uint8_t *msg, std::size_t len) {
    const bool digest_between = (*control & 0x10) != 0;
    bool any_size = false;
    for (std::uint8_t n : sizes) any_size |= n != 0;

    Poly1305Context *ctx = nullptr;
    expect_ok(testing_support::init_forced(&ctx, key), "poly1305_init");
    std::uint8_t got[16], want[16];
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        // The sizes in turn until the message ends (zero: an empty update).
        // With no size above zero: those empty updates, then one call with
        // the whole message.
        std::size_t n;
        if (any_size && at < len) {
            n = sizes[i % sizes.size()];
        } else if (!any_size && i < sizes.size()) {
            n = 0;
        } else if (!any_size && i == sizes.size()) {
            n = len;
        } else {
            break;
        }
        if (n > len - at) n = len - at;
        std::uint8_t *piece = static_cast<std::uint8_t *>(std::malloc(n == 0 ? 1 : n));
        if (n != 0) std::memcpy(piece, msg + at, n);
        testing_support::before_update(ctx);
        expect_ok(poly1305_update(ctx, piece, n), "poly1305_update");
        std::free(piece);
        at += n;
        if (digest_between) {
            expect_ok(poly1305_digest(ctx, got, 16), "poly1305_digest");
            openssl_tag(key, msg, at, want);
            if (std::memcmp(got, want, 16) != 0) fail("tag of a prefix differs from OpenSSL", impl, key, at, got, want);
        }
    }
    expect_ok(poly1305_digest(ctx, got, 16), "poly1305_digest");
    expect_ok(poly1305_destroy(ctx), "poly1305_destroy");

    openssl_tag(key, msg, len, want);
    if (std::memcmp(got, want, 16) != 0) fail("streamed tag differs from OpenSSL", impl, key, len, got, want);
    one_call_tag(key, msg, len, want);
    if (std::memcmp(got, want, 16) != 0) fail("streamed tag differs from one call", impl, key, len, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::uint8_t header[kHeader] = {};
    std::memcpy(header, data, size < kHeader ? size : kHeader);
    const std::size_t count = header[32] & 0x0f;
    std::size_t at = size < kHeader ? size : kHeader;
    std::vector<std::uint8_t> sizes;
    for (; sizes.size() < count && at < size; ++at) sizes.push_back(data[at]);

    // The message in a buffer of its own size, so that reads past it are caught.
    const std::size_t len = size - at;
    std::uint8_t *msg = static_cast<std::uint8_t *>(std::malloc(len == 0 ? 1 : len));
    if (len != 0) std::memcpy(msg, data + at, len);
    static const testing_support::ForcedRuns runs = testing_support::forced_runs();
    for (const Implementation &impl : runs) {
        if (!testing_support::force(impl)) continue;
        check(impl, header, header + 32, sizes, msg, len);
    }
    std::free(msg);
    return 0;
}
