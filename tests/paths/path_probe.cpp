// Which arithmetic really runs: phases of updates, each between a reset and
// a dump of callgrind's counts, so that check-paths-run.sh can see which of
// the rows' entry points each phase executed. The paths give the same tags and
// almost always the same accumulator, so only the code that ran tells them
// apart. Run under valgrind --tool=callgrind; on its own it does nothing.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forced_path.h"
#include "internal.h"
#include "paths.h"
#include "poly1305.h"

namespace {

std::vector<std::uint8_t> g_msg(poly1305::kDetectTotalBytes + 4096, 0x5a);
const std::uint8_t g_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

using testing_support::RowChoice;

Poly1305Context *open_on(const RowChoice &choice) {
    Poly1305Context *ctx = nullptr;
    if (testing_support::open_on(choice, &ctx, g_key) != STATUS_OK) std::abort();
    return ctx;
}

void update(Poly1305Context *ctx, std::size_t len) {
    if (poly1305_update(ctx, g_msg.data(), len) != STATUS_OK) std::abort();
}

// A row's entry point as callgrind_annotate names it: absorb_blocks_<name>,
// with '-' as '_'.
std::string entry_point(std::size_t row) {
    std::string name = "poly1305::absorb_blocks_";
    for (const char *c = poly1305::kPaths[row].name; *c != '\0'; ++c) name += *c == '-' ? '_' : *c;
    return name + "(";
}

// The rows an update of len bytes of whole blocks runs, among the rows a
// processor with these features runs, as the dispatch is meant to choose
// them: from the fastest down, each row whose minimum the whole length
// reaches takes the whole strides of what is left.
std::uint32_t rows_run(std::uint32_t features, std::size_t len) {
    std::uint32_t rows = 0;
    std::size_t left = len / poly1305::kBlockSize;
    for (std::size_t i = poly1305::kPathCount; i-- > 0;) {
        const poly1305::PathRow &row = poly1305::kPaths[i];
        if (!poly1305::row_runs_with(i, features) || len < row.min_bytes || left < row.stride_blocks) continue;
        left %= row.stride_blocks;
        rows |= 1u << i;
    }
    return rows;
}

// Runs body between a reset of the counts and a dump named name, and prints
// for check-paths-run.sh which entry points the phase must run (the rows in
// runs) and which it must not (the others).
template <class Body>
void phase(const std::string &name, std::uint32_t runs, Body body) {
    CALLGRIND_ZERO_STATS;
    body();
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    std::printf("phase %s", name.c_str());
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        std::printf(" %s %s", (runs >> row & 1) != 0 ? "runs" : "not", entry_point(row).c_str());
    }
    std::printf("\n");
}

}  // namespace

int main() {
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "path_probe: run me under valgrind --tool=callgrind\n");
        return 2;
    }
    // Each row forced: a single stride, then 4 KiB, a whole number of
    // strides of every row, so that nothing is left to another row.
    const RowChoice dispatch = testing_support::choice_number(0);
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        if (!testing_support::row_runs(row)) continue;
        Poly1305Context *ctx = open_on(testing_support::on_row(row));
        phase(std::string("forced-") + poly1305::kPaths[row].name, 1u << row, [&] {
            update(ctx, poly1305::kPaths[row].stride_blocks * poly1305::kBlockSize);
            update(ctx, 4096);
        });
        poly1305_destroy(ctx);
    }

    // The shipped dispatch: 1 KiB updates ask nothing and take the fastest
    // rows that need no question (or that the build assumes); a stream of
    // 4 KiB pieces asks once its total is reached, and its next piece takes
    // the fastest row this processor runs. Then, on that context, each row's
    // minimum: a block below it the row does not run, at it the row does.
    const std::uint32_t assumed = poly1305::kAssumedFeatures;
    const std::uint32_t features = poly1305::processor_features();
    Poly1305Context *ctx = open_on(dispatch);
    phase("short-updates", rows_run(assumed, 1024), [&] {
        for (int i = 0; i < 16; ++i) update(ctx, 1024);
    });
    for (std::size_t at = 16 * 1024; at < poly1305::kDetectTotalBytes; at += 4096) update(ctx, 4096);
    phase("stream-after-question", rows_run(features, 4096), [&] { update(ctx, 4096); });
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        const std::size_t min = poly1305::kPaths[row].min_bytes;
        if (!testing_support::row_runs(row) || min <= poly1305::kBlockSize) continue;
        for (std::size_t len : {min - poly1305::kBlockSize, min}) {
            phase(std::string("length-") + std::to_string(len), rows_run(features, len), [&] { update(ctx, len); });
        }
    }
    poly1305_destroy(ctx);
    // The same on fresh contexts for the rows that need no question.
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        const std::size_t min = poly1305::kPaths[row].min_bytes;
        if (!testing_support::row_runs(row) || min <= poly1305::kBlockSize ||
            (poly1305::kPaths[row].needs & ~assumed) != 0) {
            continue;
        }
        for (std::size_t len : {min - poly1305::kBlockSize, min}) {
            Poly1305Context *fresh = open_on(dispatch);
            phase(std::string("undecided-length-") + std::to_string(len), rows_run(assumed, len),
                  [&] { update(fresh, len); });
            poly1305_destroy(fresh);
        }
    }
    return 0;
}
