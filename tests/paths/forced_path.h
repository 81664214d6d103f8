// Running the library on chosen rows of the table of paths (src/paths.h).
// Tests, the fuzzer, the constant-time check and the benchmark link the
// core's objects and put contexts on a row with poly1305::force_row; the
// library's own dispatch stays in place for every context they do not force.
//
// A whole test program runs on one row with POLY1305_TEST_PATH=<row name> in
// its environment (see open_context in support.h); CTest runs the boundary
// tests that way once per row.
#ifndef POLY1305_TESTS_FORCED_PATH_H
#define POLY1305_TESTS_FORCED_PATH_H

#include <cstdint>
#include <vector>

#include "internal.h"
#include "paths.h"

namespace testing_support {

// Whether this build has the row and this processor runs it.
bool row_runs(std::size_t row);
// The rows that run here, in table order (the portable one first).
inline std::vector<std::size_t> runnable_rows() {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < poly1305::kPathCount; ++i) {
        if (row_runs(i)) rows.push_back(i);
    }
    return rows;
}
inline const char *row_name(std::size_t row) { return poly1305::kPaths[row].name; }
// The row of that name, or kPathCount.
std::size_t row_named(const char *name);

// The ways a check runs the library: the shipped dispatch, each row of the
// table forced, and every runnable row in turn, switching at every update.
// Plain arrays, no library containers: the MemorySanitizer driver uses these
// too, and the C++ library it links is not instrumented.
struct ForcedRun {
    const char *name;
    enum Kind { kDispatch, kRow, kAlternating } kind;
    std::size_t row;  // for kRow
};
struct ForcedRuns {
    ForcedRun runs[poly1305::kPathCount + 2];
    const ForcedRun *begin() const { return runs; }
    const ForcedRun *end() const { return runs + poly1305::kPathCount + 2; }
};
ForcedRuns forced_runs();

// Makes run the one init_forced and before_update follow; false when this
// build or this processor cannot take it (the caller skips the run).
bool force(const ForcedRun &run);

// poly1305_init, then the chosen run's row on the new context.
std::int32_t init_forced(Poly1305Context **out, const std::uint8_t *key);

// Before each update: in an alternating run, the next runnable row.
void before_update(Poly1305Context *ctx);

}  // namespace testing_support

#endif
