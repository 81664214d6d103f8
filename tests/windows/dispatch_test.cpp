// The Windows dispatch, run under Wine: the system's shared data page answers
// the AVX2 question for free, so a context of a few KiB takes the AVX2 row
// from its first update, without asking the processor (its path word stays
// undecided), wherever the processor and the system have AVX2; the tags stay
// those of the portable row throughout.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "internal.h"
#include "paths.h"
#include "poly1305.h"

namespace {

int failures = 0;

void expect(bool ok, const char *what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

void tag(const std::uint8_t key[32], const std::uint8_t *msg, std::size_t len, std::size_t force_row,
         std::uint8_t out[16]) {
    Poly1305Context *ctx = nullptr;
    expect(poly1305_init(&ctx, key, 16, key + 16, 16) == STATUS_OK, "init");
    if (force_row != poly1305::kPathCount) poly1305::force_row(ctx, force_row);
    expect(poly1305_update(ctx, msg, len) == STATUS_OK, "update");
    expect(poly1305_digest(ctx, out, 16) == STATUS_OK, "digest");
    expect(poly1305_destroy(ctx) == STATUS_OK, "destroy");
}

}  // namespace

int main() {
    constexpr std::size_t avx2 = poly1305::row_index("avx2");
    if (avx2 == poly1305::kPathCount || !poly1305::kPaths[avx2].built) {
        std::puts("SKIPPED: this build has no AVX2 row");
        return 77;
    }
    const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    std::uint8_t key[32], msg[4096 + 5];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    for (std::size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<std::uint8_t>(i * i + 3);

    // A context given 4 KiB of whole blocks, the length of a short record.
    Poly1305Context *ctx = nullptr;
    expect(poly1305_init(&ctx, key, 16, key + 16, 16) == STATUS_OK, "init");
    const std::uint32_t rows = poly1305::choose_rows(ctx, 4096 / 16);
    expect(((rows >> avx2) & 1) == (has_avx2 ? 1u : 0u), "the AVX2 row is offered exactly where the processor has AVX2");
    expect(ctx->rows == 0 || !has_avx2, "no question asked where the shared page answers it");
    expect(ctx->undecided_bytes == 0 || !has_avx2, "nothing counted towards a question");
    poly1305_destroy(ctx);

    // Tags of the shipped dispatch and of the AVX2 row against the portable row.
    for (std::size_t len : {std::size_t{384}, std::size_t{1024}, std::size_t{4096}, sizeof msg}) {
        std::uint8_t want[16], got[16];
        tag(key, msg, len, 0, want);
        tag(key, msg, len, poly1305::kPathCount, got);
        expect(std::memcmp(got, want, 16) == 0, "the shipped dispatch gives the portable row's tag");
        if (has_avx2) {
            tag(key, msg, len, avx2, got);
            expect(std::memcmp(got, want, 16) == 0, "the AVX2 row gives the portable row's tag");
        }
    }
    std::printf("windows_dispatch_test: processor %s AVX2, %d failures\n", has_avx2 ? "with" : "without", failures);
    return failures == 0 ? 0 : 1;
}
