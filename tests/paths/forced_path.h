// The tests' dispatch (forced_path.cpp) takes the place of the library's:
// a context's path is whatever forced_path holds when its first update of a
// whole 64-byte group arrives, and a test may rewrite ctx->path at any time.
#ifndef POLY1305_TESTS_FORCED_PATH_H
#define POLY1305_TESTS_FORCED_PATH_H

#include <vector>

#include "internal.h"

namespace testing_support {

extern poly1305::Path forced_path;
extern std::size_t vector_updates;  // updates the dispatch gave to the vector path
// When set, a context changes path at every update the dispatch sees
// (updates of a whole group or more), starting from forced_path.
extern bool alternate_paths;

// Paths this build has and this processor can run.
std::vector<poly1305::Path> runnable_paths();

// The ways a check runs the library with this dispatch: each path forced,
// and both in turn, switching at every update of a whole group or more.
struct ForcedRun {
    const char *name;
    poly1305::Path path;  // taken by every context created from now on
    bool alternate;       // then switch path at every update the dispatch sees
};
constexpr ForcedRun kForcedRuns[] = {
    {"portable", poly1305::kPathPortable, false},
    {"avx2", poly1305::kPathAvx2, false},
    {"alternating", poly1305::kPathAvx2, true},
};

// Forces run for the contexts created from now on; false when this build or
// this processor cannot take its path (the caller skips the run).
bool force(const ForcedRun &run);

inline const char *path_name(poly1305::Path path) {
    return path == poly1305::kPathAvx2 ? "avx2" : path == poly1305::kPathPortable ? "portable" : "undecided";
}

}  // namespace testing_support

#endif
