// Every buffer the library reads or writes, at every misalignment: the two
// key halves, the message and the tag each start 0 to 7 bytes past a 64-byte
// boundary inside a larger buffer, in every combination. The bytes around the
// key and the message differ from their contents, so a load that reads a
// neighbouring word (an aligned load rounding the address down) or assembles
// a word in another byte order changes the tag; the guard bytes around the
// tag show any store that lands outside its 16 bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "poly1305.h"
#include "support.h"

using testing_support::Bytes;

namespace {

constexpr std::size_t kMaxOffset = 7;
constexpr std::uint8_t kGuard = 0xa5;

// A copy of `contents` starting `offset` bytes past a 64-byte boundary, with
// guard bytes before and after it.
class PlacedBuffer {
public:
    PlacedBuffer(const Bytes &contents, std::size_t offset)
        : storage_(contents.size() + 3 * kAlign, kGuard), size_(contents.size()) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        start_ = kAlign + (kAlign - address % kAlign) % kAlign + offset;  // at most 3 * 64 - 58
        std::copy(contents.begin(), contents.end(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
    }
    std::uint8_t *data() { return storage_.data() + start_; }
    // Every byte before and after the contents still holds the guard.
    bool guards_intact() const {
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            if ((i < start_ || i >= start_ + size_) && storage_[i] != kGuard) return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kAlign = 64;
    std::vector<std::uint8_t> storage_;
    std::size_t size_, start_ = 0;
};

std::string placement(std::size_t r, std::size_t s, std::size_t m) {
    return "r+" + std::to_string(r) + " s+" + std::to_string(s) + " message+" + std::to_string(m);
}

TEST(Misalignment, SameTagAndNoStrayStoreAtEveryOffset) {
    // Message lengths around the block edges, with a split for the path that
    // gathers a block from two calls, and one long enough to be bulk input.
    struct Case {
        const char *why;
        std::size_t len, first_piece;
    };
    const Case cases[] = {
        {"empty: the tag is s", 0, 0},
        {"one byte, padded", 1, 0},
        {"one block short of full", 15, 0},
        {"one full block, loaded from the caller's buffer", 16, 0},
        {"a full block and a one-byte tail", 17, 0},
        {"two calls, the first leaving a partial block", 63, 7},
        {"bulk input: 128 blocks and a tail", 2061, 0},
    };
    std::mt19937_64 rng(0x1305);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes key = testing_support::random_bytes(rng, 32);
        const Bytes msg = testing_support::random_bytes(rng, c.len);
        const Bytes want = testing_support::reference_tag(key, msg);
        const Bytes r_half(key.begin(), key.begin() + 16), s_half(key.begin() + 16, key.end());
        std::vector<std::string> faults;
        for (std::size_t r_off = 0; r_off <= kMaxOffset; ++r_off) {
            PlacedBuffer r(r_half, r_off);
            for (std::size_t s_off = 0; s_off <= kMaxOffset; ++s_off) {
                PlacedBuffer s(s_half, s_off);
                for (std::size_t m_off = 0; m_off <= kMaxOffset; ++m_off) {
                    PlacedBuffer m(msg, m_off);
                    const std::string inputs = placement(r_off, s_off, m_off);
                    Poly1305Context *ctx = nullptr;
                    ASSERT_EQ(poly1305_init(&ctx, r.data(), 16, s.data(), 16), STATUS_OK);
                    ASSERT_EQ(poly1305_update(ctx, m.data(), c.first_piece), STATUS_OK);
                    ASSERT_EQ(poly1305_update(ctx, m.data() + c.first_piece, c.len - c.first_piece), STATUS_OK);
                    for (std::size_t t_off = 0; t_off <= kMaxOffset; ++t_off) {
                        PlacedBuffer tag(Bytes(16, kGuard), t_off);
                        ASSERT_EQ(poly1305_digest(ctx, tag.data(), 16), STATUS_OK);
                        const std::string where = inputs + " tag+" + std::to_string(t_off);
                        const Bytes got(tag.data(), tag.data() + 16);
                        if (got != want) {
                            faults.push_back(where + ": tag " + testing_support::to_hex(got.data(), 16) +
                                             ", expected " + testing_support::to_hex(want.data(), 16));
                        }
                        if (!tag.guards_intact()) faults.push_back(where + ": a guard byte around the tag changed");
                    }
                    ASSERT_EQ(poly1305_destroy(ctx), STATUS_OK);
                    if (!r.guards_intact() || !s.guards_intact() || !m.guards_intact()) {
                        faults.push_back(inputs + ": a byte around an input changed");
                    }
                }
            }
        }
        EXPECT_TRUE(faults.empty()) << faults.size() << " faults over " << 8 * 8 * 8 * 8
                                    << " placements; the first: " << faults.front();
    }
}

}  // namespace
