// Which arithmetic absorbs whole blocks: the one place that knows the paths.
//
// poly1305.cpp hands every run of full blocks to absorb_blocks and knows no
// processor. Here a context starts undecided, on the scalar arithmetic of its
// target (the 64-bit path on 64-bit targets, the portable one elsewhere),
// which needs no question to the processor. The vector path needs one, and
// the library keeps no global state and runs nothing at load time, so each
// context asks for itself, once, and records the answer in ctx->path.
//
// Asking is dear on virtual machines: each cpuid traps to the hypervisor.
// Two leaves are asked (1 and 7; XGETBV does not trap): measured on the AMD
// EPYC (Zen 3) guests the tests run on, 0.9 to 1.5 us a leaf, 1.9 to 2.9 us
// in all, and 6.6 us on EPYC guests where a leaf costs 3.3 us. What the
// question buys is the AVX2 path's saving over the 64-bit path: about
// 0.104 ns a byte on the slower guests (0.48 against 0.95 cycles a byte at
// 4.5 GHz), about 0.2 ns on the Zen 3 ones. So a context asks
// - at once for an update that brings kDetectUpdateBytes (64 KiB) of whole
//   blocks: that update alone repays the question even on the slower guests
//   (64 KiB times 0.104 ns is 6.8 us), so no message given in one call
//   becomes slower than with the vector path compiled out;
// - otherwise once the whole blocks it has been given reach
//   kDetectTotalBytes (256 KiB) in total, whatever the sizes of its updates,
//   so that a stream of small pieces reaches the vector path too. A stream
//   that stops just after the question pays for it without the gain, once
//   per context; by then the message has cost at least 256 KiB of the 64-bit
//   path (55 us on the slower guests, 80 us on the Zen 3 ones), so the
//   question adds at most 12 per cent there and 4 per cent here.
// The update that asks, and every later one, takes the vector path at once.
//
// Once a context has AVX2, updates with kVectorMinBytes or more of whole
// blocks give their whole 64-byte groups to the vector path, which computes
// the powers of r it needs on each call and so only beats the 64-bit path
// from about that many bytes (measured per update here: 137 against 122 ns
// at 320 bytes, 126 against 149 ns at 384, 200 against 361 ns at 1 KiB);
// the rest of every update takes the scalar arithmetic.
//
// Building with POLY1305_ASSUME_AVX2 fixes the answer for a known target: no
// cpuid at all, and the vector path from kVectorMinBytes on.
#include "internal.h"

#if POLY1305_AVX2 && !POLY1305_ASSUME_AVX2
#include <cpuid.h>
#endif

namespace poly1305 {
namespace {

constexpr std::size_t kVectorMinBytes = 384;

static_assert(kDetectUpdateBytes % kBlockSize == 0 && kDetectTotalBytes % kBlockSize == 0 &&
                  kDetectUpdateBytes <= kDetectTotalBytes && kDetectTotalBytes < (std::uint32_t{1} << 31),
              "undecided_bytes counts whole blocks below kDetectTotalBytes and cannot overflow");

// The scalar arithmetic of this target: what an undecided context, and the
// rest of every vector update, takes.
constexpr Path kScalarPath = POLY1305_64BIT ? kPath64Bit : kPathPortable;

#if POLY1305_AVX2 && !POLY1305_ASSUME_AVX2
// AVX2 is usable when the processor has it (leaf 7, EBX bit 5) and the
// operating system saves the YMM registers: OSXSAVE (leaf 1, ECX bit 27)
// makes XGETBV available, and XCR0 must enable SSE and AVX state (bits 1
// and 2). Leaf 0 (the highest leaf) is not asked: OSXSAVE means that the
// operating system has enabled XSAVE, which it sizes from leaf 13 (Linux
// does not enable it where the highest leaf is below 13), so leaf 7 is real.
bool processor_has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(1, a, b, c, d);
    constexpr unsigned kXsave = 1u << 26, kOsxsave = 1u << 27, kAvx = 1u << 28;
    if ((c & (kXsave | kOsxsave | kAvx)) != (kXsave | kOsxsave | kAvx)) {
        return false;
    }
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6) {
        return false;
    }
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
}
#endif

}  // namespace

bool path_available(Path path) {
    switch (path) {
    case kPathPortable:
        return true;
    case kPath64Bit:
        return POLY1305_64BIT;
    case kPathAvx2:
#if POLY1305_AVX2 && POLY1305_ASSUME_AVX2
        return true;
#elif POLY1305_AVX2
        return processor_has_avx2();
#else
        return false;
#endif
    default:
        return false;
    }
}

namespace {

// An undecided context about to absorb n more blocks: counts them, and when
// they are kDetectUpdateBytes or more, or bring the count to
// kDetectTotalBytes, asks the processor and records the path. The branches
// depend on lengths only (and then on the processor).
Path decide(Poly1305Context *ctx, std::size_t n) {
#if !POLY1305_AVX2
    (void)ctx;
    (void)n;
    return kScalarPath;  // nothing to ask about: stays undecided for good
#elif POLY1305_ASSUME_AVX2
    (void)n;
    ctx->path = kPathAvx2;
    return kPathAvx2;
#else
    const std::uint32_t room = kDetectTotalBytes - ctx->undecided_bytes;  // > 0 while undecided
    if (n < kDetectUpdateBytes / kBlockSize && n < room / kBlockSize) {
        ctx->undecided_bytes += static_cast<std::uint32_t>(n * kBlockSize);
        return kScalarPath;
    }
    ctx->undecided_bytes = kDetectTotalBytes;
    ctx->path = processor_has_avx2() ? kPathAvx2 : kScalarPath;
    return static_cast<Path>(ctx->path);
#endif
}

void absorb_scalar(Poly1305Context *ctx, Path path, const std::uint8_t *data, std::size_t n) {
#if POLY1305_64BIT
    if (path != kPathPortable) {
        absorb_blocks_64bit(ctx->h, ctx->r, data, n);
        return;
    }
#else
    (void)path;
#endif
    absorb_full_blocks(ctx->h, ctx->r, ctx->r_fold, data, n);
}

}  // namespace

void absorb_blocks(Poly1305Context *ctx, const std::uint8_t *data, std::size_t n) {
    Path path = static_cast<Path>(ctx->path & kPathMask);
    if (path == kPathUndecided) {
        path = decide(ctx, n);
    }
#if POLY1305_AVX2
    const std::size_t vector_min = (ctx->path & kPathForced) != 0 ? kVectorStride : kVectorMinBytes;
    if (path == kPathAvx2 && n * kBlockSize >= vector_min) {
        const std::size_t groups = n * kBlockSize / kVectorStride;
        avx2_absorb_groups(ctx->h, ctx->r, data, groups);
        data += groups * kVectorStride;
        n -= groups * (kVectorStride / kBlockSize);
    }
#endif
    if (n != 0) {
        absorb_scalar(ctx, path, data, n);
    }
}

void force_path(Poly1305Context *ctx, Path path) {
    ctx->path = path | kPathForced;
}

}  // namespace poly1305
