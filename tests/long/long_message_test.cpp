// Lengths beyond 32 bits: one poly1305_update of more than 2^32 bytes.
//
// The message is a read-only anonymous mapping, so every byte is zero and
// the pages cost no memory. The expected tag comes from arithmetic alone: a
// zero full block is the number 2^128, so after n of them the accumulator is
//   h_n = (h_{n-1} + 2^128) * r = 2^128 * (r + r^2 + ... + r^n)   (mod p),
// a geometric sum computed by doubling in O(log n) multiplications. The few
// bytes after the last full block (zeros, then a second update's bytes) are
// absorbed by the unbounded-integer reference, block by block.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <random>
#include <utility>

#include "poly1305.h"
#include "support.h"

using testing_support::BigNum;
using testing_support::Bytes;

namespace {

BigNum mod_mul(const BigNum &a, const BigNum &b) { return (a * b) % testing_support::prime(); }

// (r + r^2 + ... + r^n) mod p and r^n mod p, from the top bit of n down:
// S(2k) = S(k) + r^k S(k) and S(k+1) = S(k) + r^(k+1).
void geometric_sum(const BigNum &r, std::uint64_t n, BigNum &sum, BigNum &power) {
    sum = BigNum();
    power = BigNum(1);
    for (int bit = 63; bit >= 0; --bit) {
        sum = (sum + mod_mul(power, sum)) % testing_support::prime();
        power = mod_mul(power, power);
        if ((n >> bit) & 1) {
            power = mod_mul(power, r);
            sum = (sum + power) % testing_support::prime();
        }
    }
}

// The tag of `zeros` zero bytes followed by `tail`, for the key.
Bytes expected_tag(const Bytes &key, std::uint64_t zeros, const Bytes &tail) {
    Bytes clamped(key.begin(), key.begin() + 16);
    for (int i : {3, 7, 11, 15}) clamped[i] &= 0x0f;
    for (int i : {4, 8, 12}) clamped[i] &= 0xfc;
    const BigNum r = BigNum::from_le(clamped.data(), 16);
    const BigNum p = testing_support::prime();
    BigNum sum, power;
    geometric_sum(r, zeros / 16, sum, power);
    BigNum acc = mod_mul(BigNum::pow2(128), sum);
    Bytes rest(zeros % 16, 0);
    rest.insert(rest.end(), tail.begin(), tail.end());
    for (std::size_t at = 0; at < rest.size(); at += 16) {
        const std::size_t n = std::min<std::size_t>(16, rest.size() - at);
        acc = ((acc + BigNum::from_le(rest.data() + at, n) + BigNum::pow2(8 * unsigned(n))) * r) % p;
    }
    const BigNum t = acc + BigNum::from_le(key.data() + 16, 16);
    Bytes tag(16);
    for (int i = 0; i < 16; ++i) tag[i] = static_cast<std::uint8_t>(t.digit(i / 4) >> (8 * (i % 4)));
    return tag;
}

// The tags after the update of `len` mapped zeros, and after `tail` too: one
// long run checks both the partial block at the end of the long update (its
// pad byte lands after the zeros) and a message that goes on after it.
std::pair<Bytes, Bytes> library_tags(const Bytes &key, const std::uint8_t *zeros, std::uint64_t len,
                                     const Bytes &tail) {
    Poly1305Context *ctx = nullptr;
    Bytes first(16), second(16);
    static const std::uint8_t nothing = 0;
    EXPECT_EQ(poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16), STATUS_OK);
    EXPECT_EQ(poly1305_update(ctx, zeros, static_cast<std::size_t>(len)), STATUS_OK);
    EXPECT_EQ(poly1305_digest(ctx, first.data(), 16), STATUS_OK);
    EXPECT_EQ(poly1305_update(ctx, tail.empty() ? &nothing : tail.data(), tail.size()), STATUS_OK);
    EXPECT_EQ(poly1305_digest(ctx, second.data(), 16), STATUS_OK);
    EXPECT_EQ(poly1305_destroy(ctx), STATUS_OK);
    return {first, second};
}

struct Case {
    const char *name;
    std::uint64_t zeros;  // length of the single update from the mapping
    std::size_t tail;     // bytes of a second update after it
};

// Short cases check the formula against the plain reference; the long one is
// what the formula is for: 2^32 + 53 bytes would leave only 53 if a length
// were cut to 32 bits anywhere, and ends in a partial block of 5 bytes.
const Case kCases[] = {
    {"0 bytes, then 5", 0, 5},
    {"5 zero blocks and 3 bytes, then 13", 83, 13},
    {"7 zero blocks, then 9", 112, 9},
    {"2^32 + 53 bytes, then 7", (std::uint64_t{1} << 32) + 53, 7},
};

TEST(LongMessage, TagOfMoreThan2To32ZeroBytes) {
    if (sizeof(std::size_t) < 8) GTEST_SKIP() << "size_t is narrower than 64 bits";
    const std::size_t span = (std::size_t{1} << 32) + 4096 * 2;
    void *map = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "cannot map " << span << " bytes of address space";
    const auto *zeros = static_cast<const std::uint8_t *>(map);

    std::mt19937_64 rng(32);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.zeros, span);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes tail = testing_support::random_bytes(rng, c.tail);
        const Bytes want_first = expected_tag(key, c.zeros, {});
        const Bytes want_second = expected_tag(key, c.zeros, tail);
        if (c.zeros < 4096) {
            Bytes whole(c.zeros, 0);
            ASSERT_EQ(want_first, testing_support::reference_tag(key, whole)) << "the formula is wrong";
            whole.insert(whole.end(), tail.begin(), tail.end());
            ASSERT_EQ(want_second, testing_support::reference_tag(key, whole)) << "the formula is wrong";
        }
        const auto got = library_tags(key, zeros, c.zeros, tail);
        EXPECT_EQ(got.first, want_first) << "after the zeros";
        EXPECT_EQ(got.second, want_second) << "after the zeros and the tail";
    }
    munmap(map, span);
}

}  // namespace
