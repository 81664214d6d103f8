// Which arithmetic absorbs whole blocks: the choice among the rows of the
// table of paths (paths.h).
//
// poly1305.cpp hands every run of full blocks to dispatch_blocks and knows no
// processor. An update gives as many strides as it can to the fastest row it
// may take whose minimum length it reaches, and the rest to slower rows; the
// portable and 64-bit rows take single blocks, so nothing is left over.
//
// A context starts undecided, on the rows that need nothing of the processor
// (and those whose need the build or the operating system answers for free).
// Other rows need a question to the processor, and the library keeps no
// global state and runs nothing at load time, so each context asks for
// itself, once, and records the answer in ctx->rows. Asking is dear on
// virtual machines (each cpuid traps to the hypervisor, about 1 to 3.3 us a
// leaf; bench/README.md has the figures), so a context asks only once the
// input repays it:
// - at once for an update that brings kDetectUpdateBytes of whole blocks:
//   that update alone repays the question on the slowest guests measured, so
//   no message given in one call becomes slower than with the vector paths
//   compiled out;
// - otherwise once the whole blocks given in total reach kDetectTotalBytes,
//   so that a stream of small pieces reaches the vector paths too; a stream
//   that stops just after the question pays for it without the gain, a few
//   per cent of such a message here, up to a fifth on the guests with the
//   dearest questions (whose next updates run five times faster on IFMA).
// The update that asks, and every later one, takes the answer's rows.
//
// A build may take features for granted (kAssumedFeatures, paths.h): the
// builds for x86-64-v3 and x86-64-v4, which the dynamic loader picks only for
// processors of that level, and the one the Python host loads after its own
// check. Their rows then serve every context from its first update, and the
// question asks only the rest: nothing when every built row's need is
// assumed; leaf 7 alone when AVX-512 F and VL with their state are (the IFMA
// bit); else leaves 1 and 7 and XGETBV. Whoever loads such a build vouches
// for what it assumes: the library never checks it.
//
// Every branch here depends on lengths, the word of rows and the processor
// only; kAssumedFeatures is a constant of the build, so the branches on it
// are resolved when compiling and the code of each build branches on the
// same three things.
#include "internal.h"
#include "paths.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace poly1305 {
namespace {

static_assert(kDetectUpdateBytes % kBlockSize == 0 && kDetectTotalBytes % kBlockSize == 0 &&
                  kDetectUpdateBytes <= kDetectTotalBytes && kDetectTotalBytes < (std::uint32_t{1} << 31),
              "undecided_bytes counts whole blocks below kDetectTotalBytes and cannot overflow");

// The table is read in constant expressions only, so that none of it is
// stored in the library, even unoptimised: each row's fields are taken into
// constexpr scalars, and its entry point is called as a template argument.

// The features the built rows need (those the build takes for granted,
// kAssumedFeatures, come with the table: their rows run without a question).
template <std::size_t I = 0>
constexpr std::uint32_t needs_of_built_rows() {
    constexpr std::uint32_t needs = kPaths[I].built ? kPaths[I].needs : 0;
    if constexpr (I + 1 < kPathCount) {
        return needs | needs_of_built_rows<I + 1>();
    } else {
        return needs;
    }
}
constexpr std::uint32_t kBuiltNeeds = needs_of_built_rows();

static_assert((kAssumedFeatures & ~assumable_features(kBuiltNeeds)) == 0,
              "a build assumes only what its built rows need, or part of that");
static_assert((kAssumedFeatures & kFeatureAvx512Ifma) == 0 || (kAssumedFeatures & kFeatureAvx512) != 0,
              "IFMA assumed means AVX-512 F and VL assumed too");
static_assert((kAssumedFeatures & kFeatureAvx512) == 0 ||
                  (kBuiltNeeds & ~kAssumedFeatures & ~kFeatureAvx512Ifma) == 0,
              "with AVX-512 given, only IFMA may be left to ask (processor_features asks leaf 7 alone)");

// The rows a processor with these features may take, one bit per row.
template <std::size_t I = 0>
constexpr std::uint32_t rows_allowed(std::uint32_t features) {
    constexpr bool built = kPaths[I].built;
    constexpr std::uint32_t needs = kPaths[I].needs;
    const std::uint32_t row = built && (needs & ~features) == 0 ? 1u << I : 0;
    if constexpr (I + 1 < kPathCount) {
        return row | rows_allowed<I + 1>(features);
    } else {
        return row;
    }
}

#if defined(_WIN32) && defined(__x86_64__)
// Windows maps its shared data page read-only at 0x7FFE0000 into every
// process, on every version since NT and under Wine; IsProcessorFeaturePresent
// reads its ProcessorFeatures array, 64 one-byte flags at offset 0x274. Index
// 17 is set where the system has enabled XSAVE, 40 where AVX2 is usable.
// Reading them is one load: no call, no import, no trap. With flag 17 XGETBV
// is safe (it does not trap either), and the YMM state must be enabled in it
// as elsewhere. Versions that predate flag 40 leave it zero, and their
// contexts ask the processor.
std::uint32_t features_known_for_free() {
    if ((kBuiltNeeds & kFeatureAvx2) == 0) return kAssumedFeatures;
    const volatile std::uint8_t *flags = reinterpret_cast<const volatile std::uint8_t *>(0x7FFE0000 + 0x274);
    if (flags[17] == 0 || flags[40] == 0) return kAssumedFeatures;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    return kAssumedFeatures | ((xcr0_lo & 6) == 6 ? std::uint32_t{kFeatureAvx2} : 0);
}
#else
constexpr std::uint32_t features_known_for_free() { return kAssumedFeatures; }
#endif

template <AbsorbBlocks absorb>
inline void call(std::uint32_t h[5], const std::uint32_t r[4], const std::uint8_t *data, std::size_t n) {
    absorb(h, r, data, n);
}

// Row I, then the rows before it: each takes the whole strides of what is
// left if rows has its bit and the length reaches its minimum (any length
// when forced).
template <std::size_t I>
inline void absorb_from_row(Poly1305Context *ctx, std::uint32_t rows, const std::uint8_t *data, std::size_t n) {
    if constexpr (kPaths[I].built) {
        constexpr std::size_t stride = kPaths[I].stride_blocks, min_bytes = kPaths[I].min_bytes;
        const bool pays = (rows & kRowsForced) != 0 || n * kBlockSize >= min_bytes;
        if ((rows >> I & 1) != 0 && n >= stride && pays) {
            const std::size_t take = n - n % stride;
            call<kPaths[I].absorb>(ctx->h, ctx->r, data, take);
            data += take * kBlockSize;
            n -= take;
        }
    }
    if constexpr (I > 0) {
        absorb_from_row<I - 1>(ctx, rows, data, n);
    }
}

}  // namespace

// The rows an update of n blocks may take: the context's recorded ones, or,
// while it is undecided, those known for free, after asking the processor
// once the blocks repay the question (see the top of this file).
std::uint32_t choose_rows(Poly1305Context *ctx, std::size_t n) {
    if (ctx->rows != 0) return ctx->rows;
    const std::uint32_t known = features_known_for_free();
    if ((kBuiltNeeds & ~known) == 0) return rows_allowed(known);  // nothing left to ask
    const std::uint32_t room = kDetectTotalBytes - ctx->undecided_bytes;  // > 0 while undecided
    if (n < kDetectUpdateBytes / kBlockSize && n < room / kBlockSize) {
        ctx->undecided_bytes += static_cast<std::uint32_t>(n * kBlockSize);
        return rows_allowed(known);
    }
    ctx->undecided_bytes = kDetectTotalBytes;
    ctx->rows = kRowsKnown | rows_allowed(known | processor_features());
    return ctx->rows;
}

std::uint32_t processor_features() {
    std::uint32_t features = kAssumedFeatures;
#if defined(__x86_64__)
    constexpr std::uint32_t kLeft = kBuiltNeeds & ~kAssumedFeatures;  // what a question could add
    if constexpr (kLeft == 0) {
        return features;  // no row to ask for
    } else if constexpr ((kAssumedFeatures & kFeatureAvx512) != 0) {
        // AVX-512 F and VL with their state are given, so the operating system
        // has enabled XSAVE (OSXSAVE) and saves the ZMM registers, and leaf 7
        // exists: only IFMA, one bit of it, is left.
        unsigned a = 0, b = 0, c = 0, d = 0;
        __cpuid_count(7, 0, a, b, c, d);
        if ((b & kLeaf7Ifma) != 0) features |= kFeatureAvx512Ifma;
    } else {
        // AVX2 is usable when the processor has it (leaf 7, EBX bit 5) and the
        // operating system saves the YMM registers: OSXSAVE (leaf 1, ECX bit 27)
        // makes XGETBV available, and XCR0 must enable SSE and AVX state (bits 1
        // and 2). AVX-512 F, VL and IFMA need more bits of the same leaf and of
        // XCR0 (processor_has_avx512, processor_has_avx512ifma). Leaf 0 (the
        // highest leaf) is not asked: OSXSAVE means that the operating system
        // has enabled XSAVE, which it sizes from leaf 13, so leaf 7 exists.
        unsigned a = 0, b = 0, c = 0, d = 0;
        __cpuid(1, a, b, c, d);
        constexpr unsigned kXsave = 1u << 26, kOsxsave = 1u << 27, kAvx = 1u << 28;
        if ((c & (kXsave | kOsxsave | kAvx)) != (kXsave | kOsxsave | kAvx)) {
            return features;
        }
        unsigned xcr0_lo = 0, xcr0_hi = 0;
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        if ((xcr0_lo & 6) != 6) {
            return features;
        }
        __cpuid_count(7, 0, a, b, c, d);
        if ((b & (1u << 5)) != 0) features |= kFeatureAvx2;
        if (processor_has_avx512(b, xcr0_lo)) features |= kFeatureAvx512;
        if (processor_has_avx512ifma(b, xcr0_lo)) features |= kFeatureAvx512Ifma;
    }
#endif
    return features;
}

void dispatch_blocks(Poly1305Context *ctx, const std::uint8_t *data, std::size_t n) {
    absorb_from_row<kPathCount - 1>(ctx, choose_rows(ctx, n), data, n);
}

}  // namespace poly1305
