// Running the library on chosen rows of the table of paths (src/paths.h):
// the one way the tests, the probe, the fuzzer, the constant-time checks and
// the benchmark put a context on a row (poly1305::force_row underneath).
// Programs that use it link the core's objects; the library's own dispatch
// stays in place for every context they do not force.
//
// A row choice is one way of running the library: the shipped dispatch, one
// row forced, or every row this processor runs in turn, switching before
// every update. Plain arrays, no library containers and no state: the
// MemorySanitizer driver uses these too, and the C++ library it links is not
// instrumented. GoogleTest suites over the rows are in row_test.h.
#ifndef POLY1305_TESTS_FORCED_PATH_H
#define POLY1305_TESTS_FORCED_PATH_H

#include <cstddef>
#include <cstdint>

#include "internal.h"
#include "paths.h"

namespace testing_support {

// Why this build or this processor cannot run the row, or nullptr when it
// can.
const char *why_not(std::size_t row);
inline bool row_runs(std::size_t row) { return why_not(row) == nullptr; }

struct RowChoice {
    enum Kind { kDispatch, kRow, kAlternating } kind;
    std::size_t row;  // for kRow
};

// The choices, in this order: the dispatch, each row of the table, then all
// rows alternating.
constexpr std::size_t kChoiceCount = poly1305::kPathCount + 2;
constexpr RowChoice choice_number(std::size_t i) {
    return i == 0                     ? RowChoice{RowChoice::kDispatch, 0}
           : i <= poly1305::kPathCount ? RowChoice{RowChoice::kRow, i - 1}
                                       : RowChoice{RowChoice::kAlternating, 0};
}
constexpr RowChoice on_row(std::size_t row) { return {RowChoice::kRow, row}; }

// "dispatch", the row's name, or "alternating".
const char *choice_name(const RowChoice &choice);
// Why the choice cannot run here (this build or processor lacks its row),
// or nullptr when it can.
const char *why_not(const RowChoice &choice);
// Whether the comma-separated list ("a,b") names the choice's row: how the
// constant-time checks are told to run some rows only, each forced.
bool names_row(const char *list, const RowChoice &choice);
// Whether every name in such a list is a row this build has (a list that
// names none of them would check nothing).
bool names_built_rows(const char *list);

// poly1305_init with a 32-byte key r || s, then the choice's row for good.
// Aborts on a choice that cannot run here: callers ask why_not first.
std::int32_t open_on(const RowChoice &choice, Poly1305Context **out, const std::uint8_t *key);

// Before update number `update` (0 the first) of a context opened on the
// choice: in the alternating one, the next of the rows this processor runs,
// from the fastest down; nothing in the others.
void before_update(const RowChoice &choice, Poly1305Context *ctx, std::size_t update);

}  // namespace testing_support

#endif
