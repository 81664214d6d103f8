// The tests' side of the table of paths (see forced_path.h).
#include "forced_path.h"

#include <cstring>

namespace testing_support {
namespace {
ForcedRun g_run = {"dispatch", ForcedRun::kDispatch, 0};
std::size_t g_turn = 0;  // an alternating run's next row, counted from init_forced
}  // namespace

bool row_runs(std::size_t row) {
    static const std::uint32_t features = poly1305::processor_features();
    return poly1305::row_runs_with(row, features);
}

std::size_t row_named(const char *name) {
    for (std::size_t i = 0; i < poly1305::kPathCount; ++i) {
        if (std::strcmp(name, poly1305::kPaths[i].name) == 0) return i;
    }
    return poly1305::kPathCount;
}

ForcedRuns forced_runs() {
    ForcedRuns all = {};
    all.runs[0] = {"dispatch", ForcedRun::kDispatch, 0};
    for (std::size_t i = 0; i < poly1305::kPathCount; ++i) all.runs[1 + i] = {row_name(i), ForcedRun::kRow, i};
    all.runs[poly1305::kPathCount + 1] = {"alternating", ForcedRun::kAlternating, 0};
    return all;
}

bool force(const ForcedRun &run) {
    g_run = run;
    return run.kind != ForcedRun::kRow || row_runs(run.row);
}

std::int32_t init_forced(Poly1305Context **out, const std::uint8_t *key) {
    const std::int32_t status = poly1305_init(out, key, 16, key + 16, 16);
    g_turn = 0;
    if (status == STATUS_OK && g_run.kind == ForcedRun::kRow) poly1305::force_row(*out, g_run.row);
    return status;
}

void before_update(Poly1305Context *ctx) {
    if (g_run.kind != ForcedRun::kAlternating) return;
    std::size_t rows[poly1305::kPathCount], count = 0;
    for (std::size_t i = 0; i < poly1305::kPathCount; ++i) {
        if (row_runs(i)) rows[count++] = i;
    }
    poly1305::force_row(ctx, rows[g_turn++ % count]);
}

}  // namespace testing_support
