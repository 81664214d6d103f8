// Which arithmetic really runs: phases of updates, each between a reset and
// a dump of callgrind's counts, so that check-paths-run.sh can see which of
// the paths' functions each phase executed. The paths give the same tags and
// almost always the same accumulator, so only the code that ran tells them
// apart. Run under valgrind --tool=callgrind; on its own it does nothing.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal.h"
#include "poly1305.h"

namespace {

std::vector<std::uint8_t> g_msg(poly1305::kDetectTotalBytes + 4096, 0x5a);
const std::uint8_t g_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

Poly1305Context *open_context() {
    Poly1305Context *ctx = nullptr;
    if (poly1305_init(&ctx, g_key, 16, g_key + 16, 16) != STATUS_OK) std::abort();
    return ctx;
}

void update(Poly1305Context *ctx, std::size_t len) {
    if (poly1305_update(ctx, g_msg.data(), len) != STATUS_OK) std::abort();
}

constexpr const char *kPortable = "poly1305::absorb_full_blocks(";
constexpr const char *k64Bit = "poly1305::absorb_blocks_64bit(";
constexpr const char *kAvx2 = "poly1305::avx2_absorb_groups(";

// Runs body between a reset of the counts and a dump named name, and prints
// for check-paths-run.sh which path function the phase must run; the other
// two must not run.
template <class Body>
void phase(const char *name, const char *runs, Body body) {
    CALLGRIND_ZERO_STATS;
    body();
    CALLGRIND_DUMP_STATS_AT(name);
    std::printf("phase %s runs %s", name, runs);
    for (const char *other : {kPortable, k64Bit, kAvx2}) {
        if (other != runs) std::printf(" not %s", other);
    }
    std::printf("\n");
}

}  // namespace

int main() {
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "path_probe: run me under valgrind --tool=callgrind\n");
        return 2;
    }
    const struct {
        const char *name;
        poly1305::Path path;
        const char *runs;
    } forced[] = {{"forced-portable", poly1305::kPathPortable, kPortable},
                  {"forced-64bit", poly1305::kPath64Bit, k64Bit},
                  {"forced-avx2", poly1305::kPathAvx2, kAvx2}};
    for (const auto &f : forced) {
        if (!poly1305::path_available(f.path)) continue;
        Poly1305Context *ctx = open_context();
        poly1305::force_path(ctx, f.path);
        phase(f.name, f.runs, [&] {
            update(ctx, 64);    // a single group
            update(ctx, 4096);  // whole groups only
        });
        poly1305_destroy(ctx);
    }

    // The shipped dispatch: short updates ask nothing; a stream of 4 KiB
    // pieces asks once its total is reached, and its next piece goes to the
    // vector path where the processor has one.
    const char *scalar = POLY1305_64BIT ? k64Bit : kPortable;
    Poly1305Context *ctx = open_context();
    // A build that fixes the AVX2 path takes it for these at once.
    phase("short-updates", POLY1305_ASSUME_AVX2 ? kAvx2 : scalar, [&] {
        for (int i = 0; i < 16; ++i) update(ctx, 1024);
    });
    for (std::size_t at = 16 * 1024; at < poly1305::kDetectTotalBytes; at += 4096) update(ctx, 4096);
    const bool vector = poly1305::path_available(poly1305::kPathAvx2);
    phase("stream-after-question", vector ? kAvx2 : scalar, [&] { update(ctx, 4096); });
    poly1305_destroy(ctx);
    return 0;
}
