// Replaces src/dispatch.cpp in test programs, to force each path. Never part
// of the shipped library. A program built with POLY1305_FORCED_PATH = 2 runs
// every context on the vector path and skips (exit 77) on a processor
// without AVX2.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "forced_path.h"

#ifndef POLY1305_FORCED_PATH
#define POLY1305_FORCED_PATH 1
#endif

namespace testing_support {

poly1305::Path forced_path = static_cast<poly1305::Path>(POLY1305_FORCED_PATH);
std::size_t vector_updates = 0;
bool alternate_paths = false;

namespace {
bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

[[maybe_unused]] const bool checked_at_start = [] {
    if (forced_path == poly1305::kPathAvx2 && (!POLY1305_AVX2 || !processor_has_avx2())) {
        std::puts("SKIPPED: this build or processor has no AVX2 path to force");
        std::exit(77);
    }
    return true;
}();
}  // namespace

std::vector<poly1305::Path> runnable_paths() {
    std::vector<poly1305::Path> paths = {poly1305::kPathPortable};
    if (POLY1305_AVX2 && processor_has_avx2()) paths.push_back(poly1305::kPathAvx2);
    return paths;
}

bool force(const ForcedRun &run) {
    forced_path = run.path;
    alternate_paths = run.alternate;
    for (poly1305::Path path : runnable_paths()) {
        if (path == run.path) return true;
    }
    return false;
}

}  // namespace testing_support

namespace poly1305 {

bool use_vector_path(Poly1305Context *ctx, std::size_t) {
    if (ctx->path == kPathUndecided) {
        ctx->path = testing_support::forced_path;
    } else if (testing_support::alternate_paths) {
        ctx->path = ctx->path == kPathAvx2 ? kPathPortable : kPathAvx2;
    }
    testing_support::vector_updates += ctx->path == kPathAvx2;
    return ctx->path == kPathAvx2;
}

}  // namespace poly1305
