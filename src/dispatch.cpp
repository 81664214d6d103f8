// Which arithmetic absorbs bulk input: the one place that decides.
//
// The library keeps no global state and runs nothing at load time, so the
// processor is asked per context. Asking is dear on virtual machines: each
// cpuid traps to the hypervisor (about 1.2 to 1.5 us here, three are needed),
// more than the portable path takes for a few kilobytes. So a context asks
// once, lazily, when a single update first brings kDetectMinBytes or more,
// and records the answer in ctx->path; shorter updates go to the portable
// path without asking. Once a context is known to have AVX2, every update
// of kVectorMinBytes or more gives its whole 64-byte groups to the vector
// path.
//
// Building with POLY1305_ASSUME_AVX2 fixes the answer for a known target:
// no cpuid at all, and the vector path from kVectorMinBytes on.
#include "internal.h"

#if POLY1305_AVX2 && !POLY1305_ASSUME_AVX2
#include <cpuid.h>
#endif

namespace poly1305 {
namespace {

// Measured break-even points against the portable path (bench/, TSC
// cycles): the vector path, which computes its powers of r on each call,
// wins from about 384 bytes; asking the processor (three cpuid traps, about
// 4.2 us here) repays itself from about 9 KiB.
constexpr std::size_t kVectorMinBytes = 384;
constexpr std::size_t kDetectMinBytes = 12288;

#if POLY1305_AVX2 && !POLY1305_ASSUME_AVX2
// AVX2 is usable when the processor has it (leaf 7, EBX bit 5) and the
// operating system saves the YMM registers: OSXSAVE (leaf 1, ECX bit 27)
// makes XGETBV available, and XCR0 must enable SSE and AVX state (bits 1, 2).
// The maximum leaf is read first: where firmware or a hypervisor caps it
// below 7, asking for leaf 7 returns another leaf's data, whose bit 5 would
// send the context into instructions the processor lacks.
bool cpu_has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    if (a < 7) {
        return false;
    }
    __cpuid(1, a, b, c, d);
    constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
    if ((c & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) {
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

// Branches on the length and on the processor only.
bool use_vector_path(Poly1305Context *ctx, std::size_t len) {
#if !POLY1305_AVX2
    (void)ctx;
    (void)len;
    return false;
#elif POLY1305_ASSUME_AVX2
    (void)ctx;
    return len >= kVectorMinBytes;
#else
    if (len < kVectorMinBytes) {
        return false;
    }
    if (ctx->path == kPathUndecided) {
        if (len < kDetectMinBytes) {
            return false;
        }
        ctx->path = cpu_has_avx2() ? kPathAvx2 : kPathPortable;
    }
    return ctx->path == kPathAvx2;
#endif
}

}  // namespace poly1305
