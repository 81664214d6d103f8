// The tests' side of poly1305::force_path (see forced_path.h).
#include "forced_path.h"

namespace testing_support {
namespace {
ForcedRun g_run = kForcedRuns[0];
}  // namespace

std::vector<poly1305::Path> runnable_paths() {
    static const std::vector<poly1305::Path> paths = [] {
        std::vector<poly1305::Path> found;
        for (poly1305::Path path : {poly1305::kPathPortable, poly1305::kPath64Bit, poly1305::kPathAvx2}) {
            if (poly1305::path_available(path)) found.push_back(path);
        }
        return found;
    }();
    return paths;
}

bool force(const ForcedRun &run) {
    g_run = run;
    for (poly1305::Path path : runnable_paths()) {
        if (path == run.path) return true;
    }
    return false;
}

std::int32_t init_forced(Poly1305Context **out, const std::uint8_t *key) {
    const std::int32_t status = poly1305_init(out, key, 16, key + 16, 16);
    if (status == STATUS_OK) poly1305::force_path(*out, g_run.path);
    return status;
}

void before_update(Poly1305Context *ctx) {
    if (!g_run.alternate) return;
    const std::vector<poly1305::Path> paths = runnable_paths();
    const auto current = static_cast<poly1305::Path>(ctx->path & poly1305::kPathMask);
    std::size_t next = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == current) next = (i + 1) % paths.size();
    }
    poly1305::force_path(ctx, paths[next]);
}

}  // namespace testing_support
