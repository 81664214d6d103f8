// Shared by the C++ tests: hex and vector-file reading, a deterministic byte
// source, and an unbounded-integer Poly1305 written without any of the
// library's limb tricks, as the independent reference.
#ifndef POLY1305_TESTS_SUPPORT_H
#define POLY1305_TESTS_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "poly1305.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// Takes two characters per byte; an empty field, such as the message of an empty-message vector,
// gives an empty result. std::stoul throws when a pair does not start like a number, so such text
// ends the test with an exception.
inline Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const std::uint8_t *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

struct Vector {
    std::string name;
    Bytes key, message, tag;
};

// The RFC 8439 vectors, one per line: name, key, message, tag in hex.
inline std::vector<Vector> load_vectors() {
    std::ifstream in(POLY1305_VECTORS_FILE);
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        // rfind with start position 0 can match only at the beginning of the line, so this is a
        // prefix test for the column-heading row.
        if (line.empty() || line[0] == '#' || line.rfind("name\t", 0) == 0) continue;
        std::istringstream fields(line);
        std::string name, key, msg, tag;
        std::getline(fields, name, '\t');
        std::getline(fields, key, '\t');
        std::getline(fields, msg, '\t');
        std::getline(fields, tag, '\t');
        out.push_back({name, from_hex(key), from_hex(msg), from_hex(tag)});
    }
    if (out.empty()) {  // a missing or empty file must fail the tests, not pass them with no vectors
        std::fprintf(stderr, "no vectors read from %s\n", POLY1305_VECTORS_FILE);
        std::abort();
    }
    return out;
}

// Draws once from rng per byte and keeps the low eight bits, so changing a length shifts every
// later value taken from the same generator.
inline Bytes random_bytes(std::mt19937_64 &rng, std::size_t n) {
    Bytes out(n);
    for (auto &b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Unsigned integer of any size, 32-bit digits least significant first.
class BigNum {
public:
    BigNum() = default;
    // Zero pushes no digit, which is the same empty form that trim() leaves; 2^32 becomes the
    // digits 0, 1.
    explicit BigNum(std::uint64_t v) {
        while (v) {
            d_.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
    }
    static BigNum from_le(const std::uint8_t *p, std::size_t n) {
        BigNum x;
        // Works down from the last, most significant byte: the bytes 01 02 give 2 * 256 + 1 = 513.
        for (std::size_t i = n; i-- > 0;) x = x.shl(8) + BigNum(p[i]);
        return x;
    }
    static BigNum pow2(unsigned k) { return BigNum(1).shl(k); }
    static BigNum from_limbs(const std::uint32_t *limbs, std::size_t n) {
        BigNum x;
        x.d_.assign(limbs, limbs + n);
        x.trim();
        return x;
    }

    // Digits past the top read as zero, so the arithmetic can mix operands of different lengths
    // without padding.
    std::uint32_t digit(std::size_t i) const { return i < d_.size() ? d_[i] : 0; }
    std::size_t bits() const {
        if (d_.empty()) return 0;
        // Counts 32 for each digit below the top one, then the top digit's own bits: 2^130 - 5 has
        // five digits with 3 on top, so 4 * 32 + 2 = 130.
        std::size_t n = 32 * (d_.size() - 1);
        for (std::uint32_t top = d_.back(); top; top >>= 1) ++n;
        return n;
    }
    bool bit(std::size_t i) const { return (digit(i / 32) >> (i % 32)) & 1; }

    friend bool operator<(const BigNum &a, const BigNum &b) {
        if (a.d_.size() != b.d_.size()) return a.d_.size() < b.d_.size();
        return std::lexicographical_compare(a.d_.rbegin(), a.d_.rend(), b.d_.rbegin(), b.d_.rend());
    }
    friend bool operator==(const BigNum &a, const BigNum &b) { return a.d_ == b.d_; }

    friend BigNum operator+(const BigNum &a, const BigNum &b) {
        BigNum c;
        std::uint64_t carry = 0;
        // A carry left after the longer operand adds one more digit: 0xffffffff + 1 gives 0, 1.
        for (std::size_t i = 0; i < std::max(a.d_.size(), b.d_.size()) || carry; ++i) {
            carry += std::uint64_t{a.digit(i)} + b.digit(i);
            c.d_.push_back(static_cast<std::uint32_t>(carry));
            carry >>= 32;
        }
        c.trim();
        return c;
    }
    // a - b, for b <= a.
    friend BigNum operator-(const BigNum &a, const BigNum &b) {
        BigNum c;
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < a.d_.size(); ++i) {
            // A negative v borrows 2^32 from the next digit. For 2^32 - 5, digit 0 gives -5,
            // stored as 0xfffffffb, and digit 1 becomes 1 - 0 - 1 = 0, which trim() drops.
            std::int64_t v = std::int64_t{a.digit(i)} - b.digit(i) - borrow;
            borrow = v < 0;
            c.d_.push_back(static_cast<std::uint32_t>(v + (borrow << 32)));
        }
        c.trim();
        return c;
    }
    friend BigNum operator*(const BigNum &a, const BigNum &b) {
        BigNum c;
        c.d_.assign(a.d_.size() + b.d_.size() + 1, 0);
        for (std::size_t i = 0; i < a.d_.size(); ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < b.d_.size() || carry; ++j) {
                // Cannot overflow: with every term at its largest, (2^32 - 1)^2 + 2 * (2^32 - 1)
                // is exactly 2^64 - 1.
                carry += c.d_[i + j] + std::uint64_t{a.d_[i]} * b.digit(j);
                c.d_[i + j] = static_cast<std::uint32_t>(carry);
                carry >>= 32;
            }
        }
        c.trim();
        return c;
    }
    // Schoolbook binary long division: one shift and compare per bit.
    friend BigNum operator%(const BigNum &a, const BigNum &m) {
        BigNum rem;
        for (std::size_t i = a.bits(); i-- > 0;) {
            rem = rem.shl(1) + BigNum(a.bit(i));
            // rem was below m before the doubling, so it is now below 2m and one subtraction is
            // enough. For 13 % 5, the bits 1101 take rem through 1, 3, 6 - 5 = 1 and 3.
            if (!(rem < m)) rem = rem - m;
        }
        return rem;
    }
    BigNum shl(unsigned k) const {
        BigNum x;
        for (unsigned i = 0; i < k / 32; ++i) x.d_.push_back(0);
        std::uint32_t carry = 0;
        for (std::uint32_t v : d_) {
            // Whole-digit shifts are handled apart because shifting a 32-bit value by 32 is
            // undefined. For pow2(130), four zero digits come first and then 1 << 2 = 4.
            x.d_.push_back(k % 32 ? (v << (k % 32)) | carry : v);
            carry = k % 32 ? v >> (32 - k % 32) : 0;
        }
        x.d_.push_back(carry);
        x.trim();
        return x;
    }

    friend std::ostream &operator<<(std::ostream &os, const BigNum &x) {
        os << "0x";
        if (x.d_.empty()) return os << '0';
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = x.d_.size() * 8; i-- > 0;) os << digits[(x.digit(i / 8) >> (4 * (i % 8))) & 15];
        return os;
    }

private:
    void trim() {
        while (!d_.empty() && d_.back() == 0) d_.pop_back();
    }
    // Never left with a zero top digit, and zero is the empty vector. Equality, ordering by digit
    // count and bits() all rely on this, so code that builds digits directly must finish with
    // trim().
    std::vector<std::uint32_t> d_;
};

inline BigNum prime() { return BigNum::pow2(130) - BigNum(5); }

// The tag as RFC 8439 defines it: acc = ((acc + block + 2^(8*len)) * r) mod p
// per 16-byte block, tag = (acc + s) mod 2^128.
inline Bytes reference_tag(const Bytes &key, const Bytes &msg) {
    Bytes clamped(key.begin(), key.begin() + 16);
    // Clamps a copy, so callers pass the raw key. An r half of all ones becomes the words
    // 0x0fffffff, 0x0ffffffc, 0x0ffffffc, 0x0ffffffc.
    for (int i : {3, 7, 11, 15}) clamped[i] &= 0x0f;
    for (int i : {4, 8, 12}) clamped[i] &= 0xfc;
    const BigNum r = BigNum::from_le(clamped.data(), 16);
    const BigNum s = BigNum::from_le(key.data() + 16, 16);
    const BigNum p = prime();
    BigNum acc;
    for (std::size_t at = 0; at < msg.size(); at += 16) {
        const std::size_t n = std::min<std::size_t>(16, msg.size() - at);
        // The added power sits just above the bytes read: 2^128 for a full block, 2^8 for a
        // one-byte tail. An empty message never gets here, so its tag is s.
        acc = ((acc + BigNum::from_le(msg.data() + at, n) + BigNum::pow2(8 * unsigned(n))) * r) % p;
    }
    const BigNum t = acc + s;
    Bytes tag(16);
    // Reading only digits 0 to 3 is the reduction modulo 2^128; whatever acc + s carries into
    // digit 4 is dropped.
    for (int i = 0; i < 16; ++i) tag[i] = static_cast<std::uint8_t>(t.digit(i / 4) >> (8 * (i % 4)));
    return tag;
}

}  // namespace testing_support

#endif
