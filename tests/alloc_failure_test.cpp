// Status 2: the context allocation fails. This program replaces calloc for
// the whole process; the shared library's call resolves to it, and every
// other caller is passed through to the C library's allocator.
#include <gtest/gtest.h>

#include <cstdlib>

#include "poly1305.h"

extern "C" void *__libc_calloc(std::size_t, std::size_t);

namespace {
bool fail_next_calloc = false;
}

extern "C" void *calloc(std::size_t n, std::size_t size) {
    if (fail_next_calloc) {
        fail_next_calloc = false;
        return nullptr;
    }
    return __libc_calloc(n, size);
}

TEST(Boundary, InitReportsAllocationFailure) {
    const std::uint8_t key[32] = {};
    auto *handle = reinterpret_cast<Poly1305Context *>(0x5a5a5a5a);
    fail_next_calloc = true;
    EXPECT_EQ(poly1305_init(&handle, key, 16, key + 16, 16), STATUS_NO_MEMORY);
    EXPECT_FALSE(fail_next_calloc) << "the library did not allocate through calloc";
    EXPECT_EQ(handle, nullptr);
    // The next allocation succeeds again.
    EXPECT_EQ(poly1305_init(&handle, key, 16, key + 16, 16), STATUS_OK);
    EXPECT_EQ(poly1305_destroy(handle), STATUS_OK);
}
