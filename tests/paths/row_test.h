// GoogleTest suites over the rows of the table of paths (src/paths.h): a
// suite's fixture is testing_support::RowTest (or derives from it), its
// tests are TEST_P, and POLY1305_ON_EACH_ROW(Suite) instantiates them once
// per row, named after the row ('-' as '_': Suite.Test/64bit_x4). A test
// skips, with the reason, where this build or this processor lacks its row.
// CTest runs each row's tests as an entry of their own (CMakeLists.txt here).
#ifndef POLY1305_TESTS_ROW_TEST_H
#define POLY1305_TESTS_ROW_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forced_path.h"

namespace testing_support {

class RowTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (const char *why = why_not(GetParam())) GTEST_SKIP() << why;
    }

public:
    std::size_t row() const { return GetParam(); }
    const poly1305::PathRow &path() const { return poly1305::kPaths[GetParam()]; }
    // poly1305_init with a 32-byte key r || s, on this row for good.
    std::int32_t open(Poly1305Context **out, const std::uint8_t *key) const {
        return open_on(on_row(GetParam()), out, key);
    }
};

inline std::string row_test_name(const ::testing::TestParamInfo<std::size_t> &info) {
    std::string name = poly1305::kPaths[info.param].name;
    for (char &c : name) c = c == '-' ? '_' : c;
    return name;
}

// The rows that run here, in table order (the portable one first).
inline std::vector<std::size_t> runnable_rows() {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < poly1305::kPathCount; ++i) {
        if (row_runs(i)) rows.push_back(i);
    }
    return rows;
}

}  // namespace testing_support

#define POLY1305_ON_EACH_ROW(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Range<std::size_t>(0, poly1305::kPathCount), \
                             testing_support::row_test_name)

#endif
