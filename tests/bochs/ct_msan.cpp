// Constant-time check under clang's MemorySanitizer, on a processor with
// every path's instructions (run under Bochs by run-ct-msan.sh).
//
// The key and the message are marked uninitialised (__msan_poison) before
// they reach the library; MemorySanitizer carries that mark through every
// value computed from them and stops the program (halt_on_error, exit status
// 99) at the first conditional branch, memory address or system call
// argument that depends on a marked value. Each lifecycle goes through init,
// updates of many lengths and pieces, digests (between the pieces too) and
// destroy; only the finished tag is unmarked, after checking that every one
// of its bytes still carries the mark (a tag that no secret reached would
// show a broken check), and then compared with the tag of the same unmarked
// input.
//
// The library's sources are compiled for this as for the release (-O3
// -DNDEBUG, each file with its own flags from src/CMakeLists.txt: the
// vector files with their instruction sets), by clang with
// -fsanitize=memory, and with these changes (run-ct-msan.sh):
// - msan_whole_words.cpp, a pass run just before the instrumentation, marks
//   every bit of a sum, difference, product or IFMA multiply-add of which
//   any operand bit is marked. MemorySanitizer by itself marks only the OR of
//   the operands' marks, so the high half of a product and every carry out
//   of a limb would pass for public values: without the pass, a branch on
//   bit 40 of an AVX2 product limb went unreported here (memcheck reports
//   it), and so did the library's assertions;
// - those assertions, which stay in release builds and compare
//   secret-derived values by design, are neutralised (msan-include/assert.h);
// - the same pass rewrites _addcarry_u64 (the 64-bit path's add with
//   carry), which clang 14's MemorySanitizer does not model (it reports the
//   operands as used), as the plain 128-bit sum it computes.
//
// What this cannot see: the instrumentation is applied to the compiler's
// intermediate code, so whatever the backend makes of it afterwards (a
// branch out of a select, a table out of a switch, instruction selection) is
// not checked, and this program, built by clang with the instrumentation, is
// not the shipped binary. Vector intrinsics other than the IFMA ones keep
// MemorySanitizer's own model (shuffles and shifts are exact; an unknown
// element-wise one gets the OR of its operands' marks). The shipped machine
// code itself is checked by Valgrind's memcheck (tests/ct: ct_memcheck_test
// and ct_memcheck_paths_test, on every path Valgrind can execute, and
// ct_same_code_test shows that the code checked there is the release
// build's); this check adds the paths Valgrind cannot run (AVX-512) and a
// second, independent tool for the others.
#include <sanitizer/msan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "forced_path.h"
#include "internal.h"
#include "paths.h"
#include "poly1305.h"

// The guest has no environment: the options come from here. Printing one
// report is slow under emulation and the guest has no symbolizer, so the
// frames stay addresses that run-ct-msan.sh symbolizes on the host. The exit
// status is not MemorySanitizer's default 77, which CTest reads as a skip.
extern "C" const char *__msan_default_options() {
    return "halt_on_error=1:symbolize=0:color=never:exitcode=99";
}

namespace {

// The choices of rows (tests/paths/forced_path.h): the library's own
// dispatch (long updates make it ask the processor and take the fastest row
// it runs), each row of the table of paths forced, and all of them switching
// at every update.
using testing_support::RowChoice;

// How a lifecycle cuts its message into updates.
enum class Cut {
    kWhole,     // one update
    kTwo,       // two updates, the first `cut` bytes long
    kBytes,     // one byte per update
    kStraddle,  // pieces of 1, 15, 16, 17, 3, 13, 31, 33, 7, 9, 0, 64, 2, 14 bytes, repeated
    kLarge,     // pieces of 9000, 7, 8000 and 5 bytes, then the rest
};

// The lifecycles, as families: lengths from..to in steps, each cut as said
// (for kTwo, every cut from 0 to the length in steps of cut_step).
struct Family {
    const char *what;
    std::size_t from, to, step;
    Cut cut;
    std::size_t cut_step;
    bool digest_between;  // a digest after every update too
};
const Family kFamilies[] = {
    {"one update of every length to 136", 0, 136, 1, Cut::kWhole, 0, false},
    {"one update round the vector sizes", 191, 1040, 53, Cut::kWhole, 0, false},
    {"two updates, every cut, round a block", 15, 17, 1, Cut::kTwo, 1, true},
    {"two updates, every cut, round a group", 63, 65, 1, Cut::kTwo, 1, false},
    {"two updates, cuts every 7 bytes, 4 groups and more", 255, 257, 1, Cut::kTwo, 7, true},
    {"a byte per update", 0, 40, 8, Cut::kBytes, 0, true},
    {"pieces straddling the block and group edges", 1024, 3072, 1024, Cut::kStraddle, 0, false},
    {"large pieces with short ones between", 17012, 17012, 1, Cut::kLarge, 0, true},
    {"one update long enough for the dispatch to ask", poly1305::kDetectUpdateBytes + 13,
     poly1305::kDetectUpdateBytes + 13, 1, Cut::kWhole, 0, false},
};

constexpr std::size_t kMaxLength = poly1305::kDetectUpdateBytes + 13;
constexpr std::size_t kMaxPieces = 1100;

// The sizes of the updates for one lifecycle; returns their number.
std::size_t make_pieces(const Family &f, std::size_t length, std::size_t cut, std::size_t out[kMaxPieces]) {
    static const std::size_t kStraddle[] = {1, 15, 16, 17, 3, 13, 31, 33, 7, 9, 0, 64, 2, 14};
    static const std::size_t kLarge[] = {9000, 7, 8000, 5};
    std::size_t n = 0, left = length;
    auto take = [&](std::size_t size) {
        out[n++] = size < left ? size : left;
        left -= out[n - 1];
    };
    switch (f.cut) {
    case Cut::kWhole: take(length); break;
    case Cut::kTwo: take(cut); take(left); break;
    case Cut::kBytes: while (left != 0) take(1); break;
    case Cut::kStraddle:
        for (std::size_t i = 0; left != 0; ++i) take(kStraddle[i % (sizeof kStraddle / sizeof kStraddle[0])]);
        break;
    case Cut::kLarge:
        for (std::size_t size : kLarge) take(size);
        if (left != 0) take(left);
        break;
    }
    return n;
}

// A different secret for every lifecycle.
void pattern(std::uint8_t *out, std::size_t n, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<std::uint8_t>(x);
    }
}

// Whether every byte of the 16 still carries the secret's mark.
bool all_marked(const std::uint8_t tag[16]) {
    for (std::size_t i = 0; i < 16; ++i) {
        if (__msan_test_shadow(tag + i, 1) != 0) return false;  // -1: byte i is unmarked
    }
    return true;
}

std::uint8_t g_key[32], g_message[kMaxLength + 1];
std::size_t g_pieces[kMaxPieces];

// How many lifecycles of a run ended with each set of rows allowed (the
// path word's row bits): for the dispatch run, what the library chose.
std::size_t g_ended_on[poly1305::kRowMask + 1];

// One lifecycle on marked key and message; false if a step failed, a tag
// lost the mark or the tag differs from the unmarked input's. (Key and
// message stay marked until the next lifecycle writes new bytes over them.)
bool check_lifecycle(const RowChoice &choice, std::size_t length, const std::size_t *pieces, std::size_t count,
                     bool digest_between, std::uint32_t seed) {
    pattern(g_key, sizeof g_key, 2 * seed + 1);
    pattern(g_message, length, 2 * seed + 2);
    std::uint8_t expected[16];
    Poly1305Context *ctx = nullptr;
    bool ok = poly1305_init(&ctx, g_key, 16, g_key + 16, 16) == STATUS_OK;
    ok = ok && poly1305_update(ctx, g_message, length) == STATUS_OK;
    ok = ok && poly1305_digest(ctx, expected, 16) == STATUS_OK;
    ok = ok && poly1305_destroy(ctx) == STATUS_OK;

    __msan_poison(g_key, sizeof g_key);
    __msan_poison(g_message, length);
    ok = ok && testing_support::open_on(choice, &ctx, g_key) == STATUS_OK;
    std::size_t at = 0;
    for (std::size_t i = 0; ok && i < count; ++i) {
        testing_support::before_update(choice, ctx, i);
        ok = poly1305_update(ctx, g_message + at, pieces[i]) == STATUS_OK;
        at += pieces[i];
        if (ok && digest_between) {
            std::uint8_t between[16];
            ok = poly1305_digest(ctx, between, 16) == STATUS_OK && all_marked(between);
        }
    }
    std::uint8_t tag[16];
    ok = ok && poly1305_digest(ctx, tag, 16) == STATUS_OK && all_marked(tag);
    if (ok) ++g_ended_on[ctx->rows & poly1305::kRowMask];
    ok = ok && poly1305_destroy(ctx) == STATUS_OK;
    __msan_unpoison(tag, 16);
    return ok && at == length && std::memcmp(tag, expected, 16) == 0;
}

}  // namespace

// POLY1305_CT_MSAN_ONLY, where defined, names the only rows to check (comma
// separated), each forced: the rows of other processors built through SIMDe
// (ct_msan_simde, run natively).
bool checked(const RowChoice &choice) {
#if defined(POLY1305_CT_MSAN_ONLY)
    if (choice.kind != RowChoice::kRow) return false;
    const char *list = POLY1305_CT_MSAN_ONLY, *name = testing_support::choice_name(choice);
    const std::size_t length = std::strlen(name);
    for (const char *at = list; *at != '\0'; at = std::strchr(at, ',') ? std::strchr(at, ',') + 1 : "") {
        if (std::strncmp(at, name, length) == 0 && (at[length] == ',' || at[length] == '\0')) return true;
    }
    return false;
#else
    (void)choice;
    return true;
#endif
}

int main() {
    int failures = 0;
    std::uint32_t seed = 0;
    for (std::size_t number = 0; number < testing_support::kChoiceCount; ++number) {
        const RowChoice choice = testing_support::choice_number(number);
        const char *name = testing_support::choice_name(choice);
        if (!checked(choice)) continue;
        if (choice.kind == RowChoice::kRow && !poly1305::kPaths[choice.row].built) {
            std::printf("ct_msan: %s: not in this build\n", name);
            continue;
        }
        if (const char *why = testing_support::why_not(choice)) {
            std::printf("ct_msan: %s: built, but %s\n", name, why);
            ++failures;
            continue;
        }
        std::size_t lifecycles = 0, updates = 0, bytes = 0;
        std::memset(g_ended_on, 0, sizeof g_ended_on);
        for (const Family &f : kFamilies) {
            for (std::size_t length = f.from; length <= f.to; length += f.step) {
                const std::size_t cuts = f.cut == Cut::kTwo ? length / f.cut_step + 1 : 1;
                for (std::size_t c = 0; c < cuts; ++c) {
                    const std::size_t count = make_pieces(f, length, c * f.cut_step, g_pieces);
                    if (!check_lifecycle(choice, length, g_pieces, count, f.digest_between, ++seed)) {
                        std::printf("ct_msan: %s: %s: length %zu, %zu updates: wrong or unmarked tag\n",
                                    name, f.what, length, count);
                        ++failures;
                    }
                    ++lifecycles;
                    updates += count;
                    bytes += length;
                }
            }
        }
        std::printf("ct_msan: %s: %zu lifecycles, %zu updates, %zu secret bytes; ended with rows", name,
                    lifecycles, updates, bytes);
        for (std::size_t rows = 0; rows <= poly1305::kRowMask; ++rows) {
            if (g_ended_on[rows] == 0) continue;
            std::printf(" [");
            for (std::size_t i = 0; i < poly1305::kPathCount; ++i) {
                if ((rows >> i & 1) != 0) std::printf(" %s", poly1305::kPaths[i].name);
            }
            std::printf(rows == 0 ? " undecided ]: %zu" : " ]: %zu", g_ended_on[rows]);
        }
        std::printf("\n");
    }
    if (failures != 0) {
        std::printf("ct_msan: %d failures\n", failures);
        return 1;
    }
    std::printf("ct_msan: no branch, address or call argument depended on a secret\n");
    return 0;
}
