// Running the library on a chosen path. Tests and the fuzzer link the core's
// objects and put each context on a path with poly1305::force_path, the
// test-only setting of dispatch.cpp; the library's own dispatch stays in
// place for every context they do not force.
#ifndef POLY1305_TESTS_FORCED_PATH_H
#define POLY1305_TESTS_FORCED_PATH_H

#include <vector>

#include "internal.h"

namespace testing_support {

// Paths this build has and this processor can run, the portable one first.
std::vector<poly1305::Path> runnable_paths();

// The ways a check runs the library: each path forced, and every runnable
// path in turn, switching at every update.
struct ForcedRun {
    const char *name;
    poly1305::Path path;  // taken by every context init_forced creates
    bool alternate;       // then before_update moves the context to the next path
};
constexpr ForcedRun kForcedRuns[] = {
    {"portable", poly1305::kPathPortable, false},
    {"64bit", poly1305::kPath64Bit, false},
    {"avx2", poly1305::kPathAvx2, false},
    {"alternating", poly1305::kPathPortable, true},
};

// Makes run the one init_forced and before_update follow; false when this
// build or this processor cannot take its path (the caller skips the run).
bool force(const ForcedRun &run);

// poly1305_init, then the forced run's path on the new context.
std::int32_t init_forced(Poly1305Context **out, const std::uint8_t *key);

// Before each update: in an alternating run, the next runnable path.
void before_update(Poly1305Context *ctx);

inline const char *path_name(poly1305::Path path) {
    switch (path) {
    case poly1305::kPathPortable: return "portable";
    case poly1305::kPath64Bit: return "64bit";
    case poly1305::kPathAvx2: return "avx2";
    default: return "undecided";
    }
}

}  // namespace testing_support

#endif
