// The table of paths: every arithmetic the library can absorb whole blocks
// with, one row each. dispatch.cpp chooses among the rows; the tests, the
// probe, the fuzzer, the constant-time checks and the benchmark iterate them.
//
// Every path has one entry point of one form, named absorb_blocks_<name>
// (the row's name with '-' as '_'):
//
//   void absorb_blocks_<name>(std::uint32_t h[5], const std::uint32_t r[4],
//                             const std::uint8_t *data, std::size_t n);
//
// It absorbs n full 16-byte blocks (n a positive multiple of the row's
// stride) into h. h enters as an ordinary accumulator, five 32-bit limbs with
// h[4] < 8, and leaves as one with h[4] <= 4, congruent modulo p to what the
// portable path leaves; r is the clamped key half. So any path continues
// where another stopped, within one message. No branch and no memory index
// depends on h, r or the data; only on n.
//
// Adding a path: its source file and its row in src/rows.cmake.
//
// The library only reads this table in constant expressions (dispatch.cpp
// unrolls its loop over the rows), so none of it is stored in the library
// file, which keeps no data at all; the tests index it at run time.
#ifndef POLY1305_PATHS_H
#define POLY1305_PATHS_H

#include <cstddef>
#include <cstdint>

#include "internal.h"

namespace poly1305 {

using AbsorbBlocks = void (*)(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                              std::size_t n);

// What a path needs of the processor, as bits of processor_features(); a
// build may also take some of them for granted (kAssumedFeatures, from the
// ASSUME list of its poly1305_core_objects: the builds of src/CMakeLists.txt).
// The bits nest: kFeatureAvx512Ifma holds only where kFeatureAvx512 does.
enum Feature : std::uint32_t {
    kFeatureAvx2 = 1,        // AVX2, with the YMM state saved by the operating system
    kFeatureAvx512Ifma = 2,  // AVX-512 F, VL and IFMA, with the ZMM and opmask state saved
    // AVX-512 F and VL with the ZMM and opmask state saved: what a build that
    // the loader picks for x86-64-v4 may assume. No row needs it alone; with
    // it known, the IFMA question is one bit of one leaf.
    kFeatureAvx512 = 4,
};

// Bits of cpuid leaf 7 (subleaf 0), EBX: AVX-512 F (16) and VL (31), and IFMA
// (21). XCR0 must enable the SSE and AVX state (bits 1 and 2) and the opmask
// and ZMM state (bits 5, 6 and 7).
constexpr std::uint32_t kLeaf7Avx512 = 1u << 16 | 1u << 31;
constexpr std::uint32_t kLeaf7Ifma = 1u << 21;
constexpr std::uint32_t kXcr0Avx512 = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;

// Whether AVX-512 F and VL may run (kFeatureAvx512), and whether the IFMA
// path may (kFeatureAvx512Ifma), from what the processor and the operating
// system report: leaf7_ebx is EBX of cpuid leaf 7 (subleaf 0), xcr0_lo the
// low half of XCR0 (read only where OSXSAVE, leaf 1 ECX bit 27, is set): no
// leaf beyond the ones the AVX2 decision asks.
constexpr bool processor_has_avx512(std::uint32_t leaf7_ebx, std::uint32_t xcr0_lo) {
    return (leaf7_ebx & kLeaf7Avx512) == kLeaf7Avx512 && (xcr0_lo & kXcr0Avx512) == kXcr0Avx512;
}
constexpr bool processor_has_avx512ifma(std::uint32_t leaf7_ebx, std::uint32_t xcr0_lo) {
    return processor_has_avx512(leaf7_ebx, xcr0_lo) && (leaf7_ebx & kLeaf7Ifma) != 0;
}

// What a build may take for granted, given the features its rows need: those,
// and kFeatureAvx512 where a row needs IFMA (the part of that question the
// loader can answer).
constexpr std::uint32_t assumable_features(std::uint32_t needs) {
    return needs | ((needs & kFeatureAvx512Ifma) != 0 ? std::uint32_t{kFeatureAvx512} : 0);
}

struct PathRow {
    const char *name;
    bool built;                 // this build has it
    AbsorbBlocks absorb;        // its entry point; null where not built
    std::uint32_t needs;        // Feature bits; 0: any processor, no question asked
    std::size_t min_bytes;      // an update of whole blocks takes it from this many bytes on
    std::size_t stride_blocks;  // it absorbs whole multiples of this many blocks
};

// The rows, slowest first (src/rows.cmake lists them; CMake writes this
// build's table, kPaths, and kAssumedFeatures into poly1305_rows.h). An
// update gives as many strides as it can to the last row it may take whose
// minimum it reaches, and what is left to the rows before it. Each minimum
// is where the row starts to beat the rows before it that every context may
// take (bench/README.md has the figures).
#include "poly1305_rows.h"
constexpr std::size_t kPathCount = sizeof kPaths / sizeof kPaths[0];

// The row of that name, or kPathCount.
constexpr std::size_t row_index(const char *name) {
    for (std::size_t i = 0; i < kPathCount; ++i) {
        const char *a = kPaths[i].name, *b = name;
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return kPathCount;
}
static_assert(kPathCount <= 8, "a context's word of rows holds one bit per row in its low byte");
static_assert(kPaths[0].built && kPaths[0].needs == 0 && kPaths[0].stride_blocks == 1,
              "the portable row is built everywhere and can finish any update");

// The fastest row every processor runs that takes single blocks: where an
// update's blocks that no faster row takes end up.
constexpr std::size_t scalar_row() {
    std::size_t best = 0;
    for (std::size_t i = 0; i < kPathCount; ++i) {
        if (kPaths[i].built && kPaths[i].needs == 0 && kPaths[i].stride_blocks == 1) best = i;
    }
    return best;
}

// A context's word of rows (Poly1305Context::rows): 0 while undecided (the
// rows that need no question); else kRowsKnown with one bit per row it may
// take, and kRowsForced when a test fixed the rows.
constexpr std::uint32_t kRowsKnown = 0x100;
constexpr std::uint32_t kRowsForced = 0x200;
constexpr std::uint32_t kRowMask = 0xff;

// For tests and the benchmark only, which read the table at run time (the
// dispatch reads the same fields in constant expressions): whether a
// processor with these features runs the row.
inline bool row_runs_with(std::size_t row, std::uint32_t features) {
    return kPaths[row].built && (kPaths[row].needs & ~features) == 0;
}

// For tests and the benchmark only: putting a context on one row for good.
// The row takes every whole stride of every update, however short; a row
// with a longer stride leaves the rest to scalar_row().
inline void force_row(Poly1305Context *ctx, std::size_t row) {
    const std::uint32_t finisher = kPaths[row].stride_blocks == 1 ? 0 : 1u << scalar_row();
    ctx->rows = kRowsKnown | kRowsForced | 1u << row | finisher;
}

// The rows an update of n whole blocks may take (dispatch.cpp): the
// context's recorded ones, or, while it is undecided, those known for free,
// after asking the processor once the blocks repay the question. The update
// calls it once; tests call it to see the choice.
std::uint32_t choose_rows(Poly1305Context *ctx, std::size_t n);

// The answer to the processor question (dispatch.cpp): Feature bits of this
// processor and operating system, for the rows this build has, with those
// the build assumes. Asks cpuid what the build does not assume (nothing, one
// leaf, or two leaves and XGETBV); the library asks once per context at most,
// the tests as they please.
std::uint32_t processor_features();

}  // namespace poly1305

#endif
