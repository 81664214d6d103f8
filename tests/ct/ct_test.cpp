// Constant-time check, run under Valgrind's memcheck.
//
// The key halves and the message are marked undefined before they reach the
// library. Memcheck follows undefinedness through every instruction and
// reports each conditional jump and each memory address that depends on it,
// so any branch or table index on a secret shows up as an error. The tag is
// marked defined only after poly1305_digest has written it, and then used.
// The only reports allowed are the library's assertions, which compare
// secret-derived values; ct.supp lets exactly those lines through.
//
// Every run below goes through init, updates, digests and destroy. The cases
// cover every length up to 300 in one call, every two-piece split of lengths
// around the block edges, byte-by-byte feeding, pieces that straddle edges
// and messages of a few KiB, with digests taken between the pieces.
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "forced_path.h"
#include "internal.h"
#include "poly1305.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pieces = std::vector<std::size_t>;

// Each way the library can run meets the same cases (forced_path.h): the
// shipped dispatch (argument "dispatch"), and each row of the table of paths
// forced, the vector ones wherever this processor (as memcheck presents it)
// has their features, and all of them alternating at every update (argument
// "rows"); "rows=a,b" runs only the rows named, each forced.
using testing_support::RowChoice;

struct Case {
    std::size_t length;
    Pieces pieces;        // sizes of the updates, summing to length
    bool digest_between;  // digest after every piece too
};

// The lengths where block handling changes, and a few KiB.
const std::size_t kEdgeLengths[] = {15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 255, 256, 257};
const std::size_t kStraddle[] = {1, 15, 16, 17, 3, 13, 31, 33, 7, 9, 0, 64, 2, 14};

std::vector<Case> make_cases() {
    std::vector<Case> cases;
    for (std::size_t len = 0; len <= 300; ++len) {
        cases.push_back({len, {len}, false});
    }
    for (std::size_t len : kEdgeLengths) {
        for (std::size_t cut = 0; cut <= len; ++cut) {
            cases.push_back({len, {cut, len - cut}, cut % 5 == 0});
        }
    }
    for (std::size_t len = 0; len <= 70; ++len) {
        cases.push_back({len, Pieces(len, 1), len % 7 == 0});
    }
    // Long enough for the shipped dispatch to ask the processor and take a
    // vector path where the processor has one: one long update, and a stream of 4 KiB
    // pieces past the total that asks; pieces of 9000 and 8000 bytes with a
    // few bytes between switch paths inside one message.
    cases.push_back({poly1305::kDetectUpdateBytes + 13, {poly1305::kDetectUpdateBytes + 13}, false});
    cases.push_back({poly1305::kDetectTotalBytes + 8192, Pieces(poly1305::kDetectTotalBytes / 4096 + 2, 4096), false});
    cases.push_back({9000 + 7 + 8000 + 5, {9000, 7, 8000, 5}, true});
    for (std::size_t len : {std::size_t{1024}, std::size_t{4096 + 7}, std::size_t{3000}}) {
        Pieces pieces;
        std::size_t left = len;
        for (std::size_t i = 0; left != 0; ++i) {
            const std::size_t n = kStraddle[i % (sizeof kStraddle / sizeof kStraddle[0])];
            pieces.push_back(n < left ? n : left);
            left -= pieces.back();
        }
        cases.push_back({len, pieces, len == 1024});
        cases.push_back({len, {len}, false});
    }
    return cases;
}

// A secret differs per case so that no two runs see the same bytes.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

bool tag_is_undefined(const std::uint8_t tag[16]) {
    std::uint8_t vbits[16];
    if (VALGRIND_GET_VBITS(tag, vbits, 16) != 1) return false;
    for (std::uint8_t v : vbits) {
        if (v == 0) return false;  // a tag byte that no secret reached
    }
    return true;
}

// Runs one case on secret (undefined) key and message; returns the tag.
bool secret_run(const RowChoice &choice, const Case &c, const Bytes &key, const Bytes &msg, std::uint8_t tag[16]) {
    Bytes secret_key = key, secret_msg = msg;
    secret_msg.push_back(0);  // never read: keeps data() valid for length 0
    VALGRIND_MAKE_MEM_UNDEFINED(secret_key.data(), secret_key.size());
    VALGRIND_MAKE_MEM_UNDEFINED(secret_msg.data(), secret_msg.size());

    Poly1305Context *ctx = nullptr;
    bool ok = testing_support::open_on(choice, &ctx, secret_key.data()) == STATUS_OK;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        const std::size_t n = c.pieces[i];
        testing_support::before_update(choice, ctx, i);
        ok &= poly1305_update(ctx, secret_msg.data() + at, n) == STATUS_OK;
        at += n;
        if (c.digest_between) {
            std::uint8_t between[16];
            ok &= poly1305_digest(ctx, between, sizeof between) == STATUS_OK;
            ok &= tag_is_undefined(between);
        }
    }
    ok &= poly1305_digest(ctx, tag, 16) == STATUS_OK;
    ok &= tag_is_undefined(tag);
    ok &= poly1305_destroy(ctx) == STATUS_OK;
    VALGRIND_MAKE_MEM_DEFINED(tag, 16);
    return ok && at == c.length;
}

// The same message in one call, all defined: the tag to compare with.
void public_tag(const Bytes &key, const Bytes &msg, std::uint8_t tag[16]) {
    Poly1305Context *ctx = nullptr;
    static const std::uint8_t nothing = 0;
    poly1305_init(&ctx, key.data(), 16, key.data() + 16, 16);
    poly1305_update(ctx, msg.empty() ? &nothing : msg.data(), msg.size());
    poly1305_digest(ctx, tag, 16);
    poly1305_destroy(ctx);
}

// Whether the comma-separated list names the row.
bool listed(const std::string &list, const char *row) {
    return ("," + list + ",").find("," + std::string(row) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    std::string which = argc > 1 ? argv[1] : "";
    std::string only;
    if (which.rfind("rows=", 0) == 0) {
        only = which.substr(5);
        which = "rows";
    }
    if (which != "dispatch" && which != "rows") {
        std::fprintf(stderr, "usage: ct_test dispatch|rows|rows=name,...\n");
        return 2;
    }
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "ct_test: run me under valgrind --tool=memcheck\n");
        return 2;
    }
    const std::vector<Case> cases = make_cases();
    std::size_t bytes = 0, updates = 0, largest = 0;
    int failures = 0;
    for (std::size_t number = 0; number < testing_support::kChoiceCount; ++number) {
        const RowChoice choice = testing_support::choice_number(number);
        const char *name = testing_support::choice_name(choice);
        if ((choice.kind == RowChoice::kDispatch) != (which == "dispatch")) continue;
        if (!only.empty() && (choice.kind != RowChoice::kRow || !listed(only, name))) continue;
        if (const char *why = testing_support::why_not(choice)) {
            std::printf("ct_test: %s skipped: %s\n", name, why);
            continue;
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            const Bytes key = pattern(32, static_cast<std::uint32_t>(2 * i + 1));
            const Bytes msg = pattern(c.length, static_cast<std::uint32_t>(2 * i + 2));
            std::uint8_t tag[16], expected[16];
            const bool ok = secret_run(choice, c, key, msg, tag);
            public_tag(key, msg, expected);
            if (!ok || std::memcmp(tag, expected, 16) != 0) {
                std::printf("ct_test: %s: case %zu (length %zu, %zu pieces) failed\n", name, i,
                            c.length, c.pieces.size());
                ++failures;
            }
            bytes += c.length;
            updates += c.pieces.size();
            largest = c.length > largest ? c.length : largest;
        }
        std::printf("ct_test: %s: %zu cases, %zu updates, %zu secret bytes, longest %zu\n", name,
                    cases.size(), updates, bytes, largest);
    }
    return failures == 0 ? 0 : 1;
}
