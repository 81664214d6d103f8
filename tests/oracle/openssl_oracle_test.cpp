// The tags of every way the library runs here (the shipped dispatch, each row
// of the table of paths forced, all of them alternating: forced_path.h)
// against OpenSSL's EVP_MAC "POLY1305" of OpenSSL's own build for this
// processor, loaded at run time through its public API, over the RFC 8439
// vectors and seeded pseudo-random keys and messages up to 1 MiB, fed in
// pieces. Built for the cross targets and run under qemu-user by
// run-oracle.sh, which fetches that build of libcrypto.
// usage: openssl_oracle_test LIBCRYPTO
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "forced_path.h"
#include "poly1305.h"
#include "support.h"

namespace {

using testing_support::RowChoice;
using testing_support::Vector;

// EVP_MAC's public functions, as OpenSSL 3 declares them (openssl/evp.h),
// with the opaque types as void.
struct Crypto {
    void *(*mac_fetch)(void *, const char *, const char *);
    void *(*ctx_new)(void *);
    int (*init)(void *, const unsigned char *, std::size_t, const void *);
    int (*update)(void *, const unsigned char *, std::size_t);
    int (*final)(void *, unsigned char *, std::size_t *, std::size_t);
    void (*ctx_free)(void *);
    void *mac;
};

template <typename F>
bool bind(void *lib, const char *name, F &f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

bool openssl_tag(const Crypto &c, const std::uint8_t *key, const std::uint8_t *msg, std::size_t n,
                 std::uint8_t tag[16]) {
    void *ctx = c.ctx_new(c.mac);
    std::size_t out = 0;
    const bool ok = ctx != nullptr && c.init(ctx, key, 32, nullptr) == 1 && c.update(ctx, msg, n) == 1 &&
                    c.final(ctx, tag, &out, 16) == 1 && out == 16;
    c.ctx_free(ctx);
    return ok;
}

// The library's tag on the choice, the message fed in pieces of the given
// lengths, cycled (0: one update).
bool library_tag(const RowChoice &choice, const std::uint8_t *key, const std::uint8_t *msg, std::size_t n,
                 const std::vector<std::size_t> &pieces, std::uint8_t tag[16]) {
    Poly1305Context *ctx = nullptr;
    if (testing_support::open_on(choice, &ctx, key) != STATUS_OK) return false;
    bool ok = true;
    std::size_t at = 0;
    for (std::size_t update = 0; at < n || update == 0; ++update) {
        const std::size_t want = pieces.empty() ? n : pieces[update % pieces.size()];
        const std::size_t take = want < n - at ? want : n - at;
        testing_support::before_update(choice, ctx, update);
        ok = ok && poly1305_update(ctx, msg + at, take) == STATUS_OK;
        at += take;
    }
    ok = ok && poly1305_digest(ctx, tag, 16) == STATUS_OK;
    poly1305_destroy(ctx);
    return ok;
}

// A seeded xorshift: the same bytes on every run.
struct Stream {
    std::uint64_t s;
    std::uint8_t next() {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return static_cast<std::uint8_t>(s >> 24);
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: openssl_oracle_test LIBCRYPTO\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW);
    Crypto c{};
    if (lib == nullptr || !bind(lib, "EVP_MAC_fetch", c.mac_fetch) || !bind(lib, "EVP_MAC_CTX_new", c.ctx_new) ||
        !bind(lib, "EVP_MAC_init", c.init) || !bind(lib, "EVP_MAC_update", c.update) ||
        !bind(lib, "EVP_MAC_final", c.final) || !bind(lib, "EVP_MAC_CTX_free", c.ctx_free) ||
        (c.mac = c.mac_fetch(nullptr, "POLY1305", nullptr)) == nullptr) {
        std::printf("openssl_oracle_test: no EVP_MAC POLY1305 in %s: %s\n", argv[1], lib ? "" : dlerror());
        return 1;  // run-oracle.sh made sure the file is there: a missing MAC is a failure
    }
    struct Message {
        const char *what;
        std::vector<std::uint8_t> key, msg, tag;  // tag empty: OpenSSL's alone
        std::vector<std::size_t> pieces;
    };
    std::vector<Message> messages;
    const std::vector<Vector> vectors = testing_support::load_vectors();
    for (const Vector &v : vectors) messages.push_back({v.name.c_str(), v.key, v.message, v.tag, {}});
    // Every length to 300 in one update, then long ones in pieces that
    // straddle the blocks and the rows' strides, up to 1 MiB.
    Stream s{0x9e3779b97f4a7c15u};
    const struct {
        std::size_t from, to, step;
        std::vector<std::size_t> pieces;
    } kFamilies[] = {
        {0, 300, 1, {}},
        {1000, 5000, 997, {}},
        {4096, 4096 + 48, 16, {1, 15, 16, 17, 511, 513, 64}},
        {65536 + 17, 65536 + 17, 1, {4095, 4097, 3}},
        {(1u << 20) - 1, 1u << 20, 1, {}},
        {1u << 20, 1u << 20, 1, {100000, 3, 200013}},
    };
    for (const auto &f : kFamilies) {
        for (std::size_t n = f.from; n <= f.to; n += f.step) {
            Message m{"seeded", std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(n), {}, f.pieces};
            for (auto &b : m.key) b = s.next();
            for (auto &b : m.msg) b = s.next();
            messages.push_back(m);
        }
    }
    int failures = 0;
    for (std::size_t number = 0; number < testing_support::kChoiceCount; ++number) {
        const RowChoice choice = testing_support::choice_number(number);
        const char *name = testing_support::choice_name(choice);
        if (const char *why = testing_support::why_not(choice)) {
            std::printf("openssl_oracle_test: %s skipped: %s\n", name, why);
            continue;
        }
        std::size_t bytes = 0;
        for (const Message &m : messages) {
            std::uint8_t ours[16], theirs[16];
            static const std::uint8_t kNothing[1] = {0};  // an empty message's pointer, not null
            const std::uint8_t *msg = m.msg.empty() ? kNothing : m.msg.data();
            const bool ok = library_tag(choice, m.key.data(), msg, m.msg.size(), m.pieces, ours) &&
                            openssl_tag(c, m.key.data(), msg, m.msg.size(), theirs);
            if (!ok || std::memcmp(ours, theirs, 16) != 0 ||
                (!m.tag.empty() && std::memcmp(ours, m.tag.data(), 16) != 0)) {
                std::printf("openssl_oracle_test: %s: %s, %zu bytes: the tags differ\n", name, m.what, m.msg.size());
                ++failures;
            }
            bytes += m.msg.size();
        }
        std::printf("openssl_oracle_test: %s: %zu messages, %zu bytes\n", name, messages.size(), bytes);
    }
    return failures == 0 ? 0 : 1;
}
