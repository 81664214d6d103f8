// The tests' side of the table of paths (see forced_path.h).
#include "forced_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

// What a row needs, in words, for the reasons below.
void describe_needs(std::uint32_t needs, char *out, std::size_t size) {
    struct Named {
        std::uint32_t bit;
        const char *what;
    };
    static const Named kNames[] = {
        {poly1305::kFeatureAvx2, "AVX2 with the YMM state saved"},
        {poly1305::kFeatureAvx512Ifma, "AVX-512 F, VL and IFMA with the ZMM and opmask state saved"},
    };
    int at = 0;
    out[0] = '\0';
    // Shifting the lowest bit upwards ends when it falls off the top and leaves zero, so all 32
    // bits are tried, lowest first.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((needs & bit) == 0) continue;
        const char *what = nullptr;
        // A bit with no entry in kNames leaves this null, and the hexadecimal form is printed
        // instead.
        for (const Named &n : kNames) what = n.bit == bit ? n.what : what;
        const char *sep = at == 0 ? "" : ", ";
        at += what != nullptr ? std::snprintf(out + at, size - at, "%s%s", sep, what)
                              : std::snprintf(out + at, size - at, "%sfeature bit 0x%x", sep, bit);
        // snprintf returns the length it wanted, not what fitted. Going on after a cut would make
        // `size - at` wrap to a huge size; stopping here leaves a shortened, still terminated
        // string.
        if (at < 0 || static_cast<std::size_t>(at) >= size) return;
    }
}

// Text is written just for rows that are not built or do not run; why_not returns null for a row
// that runs, so its text is never handed out.
struct Reasons {
    char text[poly1305::kPathCount][160];
    bool runs[poly1305::kPathCount];
    Reasons() {
        const std::uint32_t features = poly1305::processor_features();
        for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
            const poly1305::PathRow &path = poly1305::kPaths[row];
            runs[row] = poly1305::row_runs_with(row, features);
            if (!path.built) {
                std::snprintf(text[row], sizeof text[row], "this build has no %s row", path.name);
            } else if (!runs[row]) {
                char needs[120];
                // Masks out what the processor has: needs 0b11 with features 0b01 leaves 0b10, so
                // the message names the missing part alone.
                describe_needs(path.needs & ~features, needs, sizeof needs);
                std::snprintf(text[row], sizeof text[row], "this processor lacks what the %s row needs: %s",
                              path.name, needs);
            }
        }
    }
};

const Reasons &reasons() {
    static const Reasons answer;  // asks the processor once per program
    return answer;
}

}  // namespace

// The returned text lives in the static Reasons, so callers may keep the pointer and must not free
// it.
const char *why_not(std::size_t row) { return reasons().runs[row] ? nullptr : reasons().text[row]; }

const char *choice_name(const RowChoice &choice) {
    switch (choice.kind) {
    case RowChoice::kDispatch: return "dispatch";
    case RowChoice::kRow: return poly1305::kPaths[choice.row].name;
    case RowChoice::kAlternating: return "alternating";
    }
    return "?";
}

const char *why_not(const RowChoice &choice) { return choice.kind == RowChoice::kRow ? why_not(choice.row) : nullptr; }

bool names_row(const char *list, const RowChoice &choice) {
    if (choice.kind != RowChoice::kRow) return false;
    const char *name = choice_name(choice);
    const std::size_t length = std::strlen(name);
    // `at` stands on the list's start or on a comma, which is stepped over. The check after the
    // name demands a comma or the end, so "ab,c" does not match a row named "a".
    for (const char *at = list; at != nullptr; at = std::strchr(at, ',')) {
        if (*at == ',') ++at;
        if (std::strncmp(at, name, length) == 0 && (at[length] == ',' || at[length] == '\0')) return true;
    }
    return false;
}

// Counts commas plus one and compares that with the built rows found. An unknown name, a repeated
// one ("a,a" gives 2 against 1) or an empty list (1 against 0) therefore returns false.
bool names_built_rows(const char *list) {
    std::size_t names = 1, found = 0;
    for (const char *c = list; *c != '\0'; ++c) names += *c == ',' ? 1 : 0;
    for (std::size_t row = 0; row < poly1305::kPathCount; ++row) {
        found += poly1305::kPaths[row].built && names_row(list, on_row(row)) ? 1 : 0;
    }
    return found == names;
}

std::int32_t open_on(const RowChoice &choice, Poly1305Context **out, const std::uint8_t *key) {
    if (const char *why = why_not(choice)) {
        std::fprintf(stderr, "open_on(%s): %s\n", choice_name(choice), why);
        std::abort();
    }
    const std::int32_t status = poly1305_init(out, key, 16, key + 16, 16);
    // Forcing needs an initialised context, so it follows a successful init; alternating contexts
    // get their row from before_update instead.
    if (status == STATUS_OK && choice.kind == RowChoice::kRow) poly1305::force_row(*out, choice.row);
    return status;
}

void before_update(const RowChoice &choice, Poly1305Context *ctx, std::size_t update) {
    if (choice.kind != RowChoice::kAlternating) return;
    std::size_t rows[poly1305::kPathCount], count = 0;
    for (std::size_t i = poly1305::kPathCount; i-- > 0;) {
        if (row_runs(i)) rows[count++] = i;
    }
    // With rows 2, 1 and 0 runnable, updates 0 to 3 take rows 2, 1, 0, 2. The remainder requires
    // at least one runnable row.
    poly1305::force_row(ctx, rows[update % count]);
}

}  // namespace testing_support
