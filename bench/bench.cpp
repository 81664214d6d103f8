// The library beside its peers, in one binary and one run: OpenSSL 3's
// EVP_MAC "POLY1305" and libsodium's crypto_onetimeauth_poly1305.
//
// Builds of the library are loaded side by side with dlopen (they export
// the same five names): the shipped one, which asks the processor once a
// context has been given enough bytes, one built with the vector path
// compiled out, and the builds that take processor features for granted
// (build_<name>) where this processor runs them, and, with
// POLY1305_BENCH_BASELINE=<library file> in the environment, that file as
// lib_baseline (an earlier build, say). The core's objects are also linked
// in, and each row of the table of paths is forced on every context in turn
// (poly1305::force_row).
// Before anything is timed, every peer's tag is checked against the
// library's for each message size. bench/run.sh runs it and prints medians,
// bytes per second and the ratios of the library's time to each peer's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "forced_path.h"
#include "internal.h"
#include "paths.h"
#include "poly1305.h"
#include "bench_builds.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Library {
    const char *name;
    decltype(&poly1305_init) init;
    decltype(&poly1305_update) update;
    decltype(&poly1305_digest) digest;
    decltype(&poly1305_destroy) destroy;
};

Library load_library(const char *name, const char *path) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::exit(1);
    }
    auto sym = [&](const char *s) {
        void *p = dlsym(handle, s);
        if (p == nullptr) {
            std::fprintf(stderr, "%s has no %s\n", path, s);
            std::exit(1);
        }
        return p;
    };
    return {name, reinterpret_cast<decltype(&poly1305_init)>(sym("poly1305_init")),
            reinterpret_cast<decltype(&poly1305_update)>(sym("poly1305_update")),
            reinterpret_cast<decltype(&poly1305_digest)>(sym("poly1305_digest")),
            reinterpret_cast<decltype(&poly1305_destroy)>(sym("poly1305_destroy"))};
}

Bytes g_key(32);
Bytes g_msg;  // the longest message; shorter ones are its prefixes
EVP_MAC *g_mac = nullptr;

void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// --- One shape for every implementation: create (with g_key), update, a
// repeatable digest, finish (tag and release). Called through templates, so
// the harness adds no indirect call of its own. ---

// A loaded build of the library as it is, or the linked core on one row
// (forced set).
struct LibImpl {
    Library lib;
    bool forced = false;
    testing_support::RowChoice row = testing_support::on_row(0);
    static constexpr bool kOneShot = false;
    const char *name() const { return lib.name; }
    Poly1305Context *create() const {
        Poly1305Context *ctx = nullptr;
        const std::int32_t status = forced ? testing_support::open_on(row, &ctx, g_key.data())
                                           : lib.init(&ctx, g_key.data(), 16, g_key.data() + 16, 16);
        if (status != STATUS_OK) fail("init failed");
        return ctx;
    }
    void update(Poly1305Context *ctx, const std::uint8_t *in, std::size_t n) const { lib.update(ctx, in, n); }
    void digest(Poly1305Context *ctx, std::uint8_t *tag) const { lib.digest(ctx, tag, 16); }
    void finish(Poly1305Context *ctx, std::uint8_t *tag) const {
        lib.digest(ctx, tag, 16);
        lib.destroy(ctx);
    }
    void one_shot(const std::uint8_t *, std::size_t, std::uint8_t *) const {}
};

struct OpenSslImpl {
    static constexpr bool kOneShot = false;
    const char *name() const { return "openssl"; }
    EVP_MAC_CTX *create() const {
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(g_mac);
        if (ctx == nullptr || EVP_MAC_init(ctx, g_key.data(), 32, nullptr) != 1) fail("EVP_MAC_init failed");
        return ctx;
    }
    void update(EVP_MAC_CTX *ctx, const std::uint8_t *in, std::size_t n) const { EVP_MAC_update(ctx, in, n); }
    // EVP_MAC_final ends a context: a repeatable digest works on a duplicate.
    void digest(EVP_MAC_CTX *ctx, std::uint8_t *tag) const { finish(EVP_MAC_CTX_dup(ctx), tag); }
    void finish(EVP_MAC_CTX *ctx, std::uint8_t *tag) const {
        std::size_t n = 0;
        EVP_MAC_final(ctx, tag, &n, 16);
        EVP_MAC_CTX_free(ctx);
    }
    void one_shot(const std::uint8_t *, std::size_t, std::uint8_t *) const {}
};

// libsodium's state is a plain record; the benchmark keeps one per context.
struct SodiumImpl {
    using State = crypto_onetimeauth_poly1305_state;
    static constexpr bool kOneShot = true;
    State *state;
    const char *name() const { return "sodium"; }
    State *create() const {
        crypto_onetimeauth_poly1305_init(state, g_key.data());
        return state;
    }
    void update(State *st, const std::uint8_t *in, std::size_t n) const {
        crypto_onetimeauth_poly1305_update(st, in, n);
    }
    // final ends a state: a repeatable digest works on a copy.
    void digest(State *st, std::uint8_t *tag) const {
        State copy = *st;
        crypto_onetimeauth_poly1305_final(&copy, tag);
    }
    void finish(State *st, std::uint8_t *tag) const { crypto_onetimeauth_poly1305_final(st, tag); }
    void one_shot(const std::uint8_t *in, std::size_t n, std::uint8_t *tag) const {
        crypto_onetimeauth_poly1305(tag, in, n, g_key.data());
    }
};

template <class Impl>
Bytes tag_of(const Impl &impl, std::size_t n, std::size_t piece) {
    Bytes tag(16);
    auto *ctx = impl.create();
    for (std::size_t at = 0; at < n; at += piece) impl.update(ctx, g_msg.data() + at, std::min(piece, n - at));
    impl.finish(ctx, tag.data());
    return tag;
}

// --- The cases. ---

constexpr std::size_t kStreamSizes[] = {4 << 10, 8 << 10, 16 << 10, 64 << 10, 1 << 20};
// Shorter updates, on the forced rows, the builds that assume features and
// OpenSSL only: where each row starts to beat the one before it (the rows'
// minimum lengths in src/rows.cmake), and what a stream of such updates
// costs beside OpenSSL's.
constexpr std::size_t kRowMinimumSizes[] = {128, 256, 384, 512, 640, 768, 1024, 1536, 2048};
constexpr std::size_t kLifeSizes[] = {16, 64, 256, 512, 1024, 4096, 8192, 16 << 10, 48 << 10, 64 << 10, 1 << 20};
constexpr std::size_t kPiecesMessage = 1024, kPiece = 7;
// Streams of 4 KiB pieces around the total at which a context asks the processor.
constexpr std::size_t kStreamPiece = 4096;
constexpr std::size_t kStreamLives[] = {64 << 10, (256 + 8) << 10, 1 << 20};

template <class Impl>
void stream_case(benchmark::State &st, Impl impl, std::size_t n) {
    auto *ctx = impl.create();
    for (auto _ : st) {
        impl.update(ctx, g_msg.data(), n);
        benchmark::ClobberMemory();
    }
    std::uint8_t tag[16];
    impl.finish(ctx, tag);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

template <class Impl>
void life_case(benchmark::State &st, Impl impl, std::size_t n, std::size_t piece) {
    std::uint8_t tag[16];
    for (auto _ : st) {
        auto *ctx = impl.create();
        for (std::size_t at = 0; at < n; at += piece) impl.update(ctx, g_msg.data() + at, std::min(piece, n - at));
        impl.finish(ctx, tag);
        benchmark::DoNotOptimize(tag);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

template <class Impl>
void one_shot_case(benchmark::State &st, Impl impl, std::size_t n) {
    std::uint8_t tag[16];
    for (auto _ : st) {
        impl.one_shot(g_msg.data(), n, tag);
        benchmark::DoNotOptimize(tag);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// The tag of a context holding 100 bytes (six blocks and a partial one).
template <class Impl>
void digest_case(benchmark::State &st, Impl impl) {
    auto *ctx = impl.create();
    impl.update(ctx, g_msg.data(), 100);
    std::uint8_t tag[16];
    for (auto _ : st) {
        impl.digest(ctx, tag);
        benchmark::DoNotOptimize(tag);
    }
    impl.finish(ctx, tag);
}

// Checks the implementation against the shipped library's tags, then
// registers its cases.
template <class Impl>
void add_cases(const Impl &impl, const LibImpl &reference, bool row_minimums = false) {
    std::vector<std::size_t> sizes(std::begin(kLifeSizes), std::end(kLifeSizes));
    sizes.insert(sizes.end(), std::begin(kStreamSizes), std::end(kStreamSizes));
    sizes.push_back(0);
    sizes.push_back(100);
    for (std::size_t n : sizes) {
        const Bytes want = tag_of(reference, n, n + 1);
        Bytes one_shot(16);
        impl.one_shot(g_msg.data(), n, one_shot.data());
        if (tag_of(impl, n, n + 1) != want || tag_of(impl, n, kPiece) != want || (Impl::kOneShot && one_shot != want)) {
            std::fprintf(stderr, "%s disagrees with the library on a %zu-byte message\n", impl.name(), n);
            std::exit(1);
        }
    }
    const std::string name = impl.name();
    for (std::size_t n : kStreamSizes) {
        benchmark::RegisterBenchmark(("stream/" + std::to_string(n) + "/" + name).c_str(), stream_case<Impl>, impl, n);
    }
    for (std::size_t n : kRowMinimumSizes) {
        if (!row_minimums) break;
        benchmark::RegisterBenchmark(("stream/" + std::to_string(n) + "/" + name).c_str(), stream_case<Impl>, impl, n);
    }
    for (std::size_t n : kLifeSizes) {
        benchmark::RegisterBenchmark(("life/" + std::to_string(n) + "/" + name).c_str(), life_case<Impl>, impl, n, n);
        if (Impl::kOneShot) {
            benchmark::RegisterBenchmark(("life/" + std::to_string(n) + "/" + name + "_oneshot").c_str(),
                                         one_shot_case<Impl>, impl, n);
        }
    }
    benchmark::RegisterBenchmark(("pieces7/1024/" + name).c_str(), life_case<Impl>, impl, kPiecesMessage, kPiece);
    for (std::size_t n : kStreamLives) {
        benchmark::RegisterBenchmark(("pieces4096/" + std::to_string(n) + "/" + name).c_str(), life_case<Impl>, impl, n,
                                     kStreamPiece);
    }
    benchmark::RegisterBenchmark(("digest/100/" + name).c_str(), digest_case<Impl>, impl);
}

double tsc_ghz() {
    const auto t0 = std::chrono::steady_clock::now();
    const unsigned long long c0 = __rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
    }
    const auto t1 = std::chrono::steady_clock::now();
    const unsigned long long c1 = __rdtsc();
    return static_cast<double>(c1 - c0) / std::chrono::duration<double, std::nano>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (sodium_init() < 0) fail("sodium_init failed");
    g_mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (g_mac == nullptr) fail("OpenSSL has no POLY1305 MAC");
    std::mt19937_64 rng(2025);
    for (auto &b : g_key) b = static_cast<std::uint8_t>(rng());
    g_msg.resize(1 << 20);
    for (auto &b : g_msg) b = static_cast<std::uint8_t>(rng());

    const LibImpl shipped{load_library("lib", POLY1305_LIB_SHIPPED)};
    add_cases(shipped, shipped);
    add_cases(LibImpl{load_library("lib_novector", POLY1305_LIB_NO_VECTOR)}, shipped);
    if (const char *baseline = std::getenv("POLY1305_BENCH_BASELINE")) {
        add_cases(LibImpl{load_library("lib_baseline", baseline)}, shipped);
    }
    // The builds that take features for granted, where this processor has them.
    const std::uint32_t here = poly1305::processor_features();
    for (const BenchBuild &build : kBenchBuilds) {
        if (build.name != nullptr && (build.assumes & ~here) == 0) {
            add_cases(LibImpl{load_library(build.name, build.path)}, shipped, true);
        }
    }
    // Each row of the table of paths this processor runs, forced: lib_<name>.
    static std::vector<std::string> names;  // the benchmarks keep the names' pointers
    names.reserve(poly1305::kPathCount);
    for (std::size_t row = poly1305::kPathCount; row-- > 0;) {
        if (!testing_support::row_runs(row)) continue;  // not here
        names.push_back(std::string("lib_") + poly1305::kPaths[row].name);
        add_cases(LibImpl{{names.back().c_str(), poly1305_init, poly1305_update, poly1305_digest, poly1305_destroy},
                          true, testing_support::on_row(row)},
                  shipped, true);
    }
    add_cases(OpenSslImpl{}, shipped, true);
    static crypto_onetimeauth_poly1305_state sodium_state;
    add_cases(SodiumImpl{&sodium_state}, shipped);

    benchmark::AddCustomContext("tsc_ghz", std::to_string(tsc_ghz()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    EVP_MAC_free(g_mac);
    return 0;
}
