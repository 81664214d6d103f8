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

inline const char *path_name(poly1305::Path path) {
    return path == poly1305::kPathAvx2 ? "avx2" : path == poly1305::kPathPortable ? "portable" : "undecided";
}

}  // namespace testing_support

#endif
