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
// Adding a path: its source file, its line in src/CMakeLists.txt (which sets
// its POLY1305_<NAME> macro), and its row here.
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

// The entry points; each exists where its macro is 1.
void absorb_blocks_portable(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                            std::size_t n);
#if POLY1305_64BIT
void absorb_blocks_64bit(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                         std::size_t n);
void absorb_blocks_64bit_x4(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                            std::size_t n);
#endif
#if POLY1305_AVX2
void absorb_blocks_avx2(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                        std::size_t n);
#endif
#if POLY1305_AVX512IFMA
void absorb_blocks_avx512ifma(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data,
                              std::size_t n);
#endif
constexpr std::size_t kAvx512IfmaStrideBlocks = 8;  // one block per 64-bit lane of a ZMM register

// What a path needs of the processor, as bits of processor_features().
enum Feature : std::uint32_t {
    kFeatureAvx2 = 1,        // AVX2, with the YMM state saved by the operating system
    kFeatureAvx512Ifma = 2,  // AVX-512 F, VL and IFMA, with the ZMM and opmask state saved
};

// Whether the IFMA path may run, from what the processor and the operating
// system report: leaf7_ebx is EBX of cpuid leaf 7 (subleaf 0), xcr0_lo the
// low half of XCR0 (read only where OSXSAVE, leaf 1 ECX bit 27, is set). It
// needs AVX-512 F (EBX bit 16), IFMA (bit 21) and VL (bit 31), and the
// operating system must save the SSE and AVX state (XCR0 bits 1 and 2) and
// the opmask and ZMM state (bits 5, 6 and 7): no leaf beyond the ones the
// AVX2 decision asks.
constexpr bool processor_has_avx512ifma(std::uint32_t leaf7_ebx, std::uint32_t xcr0_lo) {
    constexpr std::uint32_t kFeatures = 1u << 16 | 1u << 21 | 1u << 31;
    constexpr std::uint32_t kStates = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;
    return (leaf7_ebx & kFeatures) == kFeatures && (xcr0_lo & kStates) == kStates;
}

struct PathRow {
    const char *name;
    bool built;                 // this build has it
    AbsorbBlocks absorb;        // its entry point; null where not built
    std::uint32_t needs;        // Feature bits; 0: any processor, no question asked
    std::size_t min_bytes;      // an update of whole blocks takes it from this many bytes on
    std::size_t stride_blocks;  // it absorbs whole multiples of this many blocks
};

// Slowest first: an update gives as many strides as it can to the last row it
// may take whose minimum it reaches, and what is left to the rows before it.
// Each minimum is where the row starts to beat the rows before it that every
// context may take (bench/README.md has the figures; the IFMA one is
// predicted).
inline constexpr PathRow kPaths[] = {
    // Five 32-bit limbs: the reference, on every target.
    {"portable", true, absorb_blocks_portable, 0, 16, 1},
#if POLY1305_64BIT
    // Three 64-bit limbs, one block per step: needs 64 x 64 -> 128-bit products.
    {"64bit", true, absorb_blocks_64bit, 0, 16, 1},
#else
    {"64bit", false, nullptr, 0, 16, 1},
#endif
#if POLY1305_64BIT
    // The same limbs, four blocks per step with r^2..r^4 computed per call
    // (Horner with powers, one reduction per four blocks).
    {"64bit-x4", true, absorb_blocks_64bit_x4, 0, 1024, 4},
#else
    {"64bit-x4", false, nullptr, 0, 1024, 4},
#endif
#if POLY1305_AVX2
    // Four blocks in the four lanes of AVX2 registers; computes r^2..r^8 per call.
    {"avx2", true, absorb_blocks_avx2, kFeatureAvx2, 384, 4},
#else
    {"avx2", false, nullptr, kFeatureAvx2, 384, 4},
#endif
#if POLY1305_AVX512IFMA
    // Eight blocks in the eight lanes of ZMM registers on the 52-bit
    // multipliers; computes r^2..r^32 per call. Its minimum is predicted, not
    // measured: no machine at hand runs it natively.
    {"avx512ifma", true, absorb_blocks_avx512ifma, kFeatureAvx512Ifma, 1024, kAvx512IfmaStrideBlocks},
#else
    {"avx512ifma", false, nullptr, kFeatureAvx512Ifma, 1024, kAvx512IfmaStrideBlocks},
#endif
};
constexpr std::size_t kPathCount = sizeof kPaths / sizeof kPaths[0];
static_assert(kPathCount <= 8, "a context's path word holds one bit per row in its low byte");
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

// A context's path word (Poly1305Context::path): 0 while undecided (the rows
// that need no question); else kPathKnown with one bit per row it may take,
// and kPathForced when a test fixed the rows.
constexpr std::uint32_t kPathKnown = 0x100;
constexpr std::uint32_t kPathForced = 0x200;
constexpr std::uint32_t kPathRowMask = 0xff;

// For tests and the benchmark only, which read the table at run time (the
// dispatch reads the same fields in constant expressions): whether a
// processor with these features runs the row.
inline bool row_runs_with(std::size_t row, std::uint32_t features) {
    return kPaths[row].built && (kPaths[row].needs & ~features) == 0;
}

// For tests and the benchmark only: putting a context on one row for good.
// The row takes every whole stride of every update, however short; a row
// with a longer stride leaves the rest to scalar_row().
inline void force_path(Poly1305Context *ctx, std::size_t row) {
    const std::uint32_t finisher = kPaths[row].stride_blocks == 1 ? 0 : 1u << scalar_row();
    ctx->path = kPathKnown | kPathForced | 1u << row | finisher;
}

// The rows an update of n whole blocks may take (dispatch.cpp): the
// context's recorded ones, or, while it is undecided, those known for free,
// after asking the processor once the blocks repay the question. The update
// calls it once; tests call it to see the choice.
std::uint32_t choose_rows(Poly1305Context *ctx, std::size_t n);

// The answer to the processor question (dispatch.cpp): Feature bits of this
// processor and operating system, for the rows this build has. Asks cpuid;
// the library asks it once per context at most, the tests as they please.
std::uint32_t processor_features();

}  // namespace poly1305

#endif
