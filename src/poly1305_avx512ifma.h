/*
 * The avx512ifma build of the library, for x86-64 programs that link it by
 * name: libpoly1305-avx512ifma.so.0 (pkg-config poly1305-avx512ifma, or
 * find_package(poly1305 COMPONENTS avx512ifma) and poly1305::avx512ifma).
 * It is the library of poly1305.h, with the same five functions, built to
 * take AVX2 and AVX-512 F, VL and IFMA for granted: every context runs the
 * IFMA path from its first update, without asking the processor. It never
 * checks that the processor has them (it runs nothing at load time, so it
 * cannot refuse to load), and on a processor without them it stops on an
 * illegal instruction. A program that links it calls
 * poly1305_avx512ifma_usable() once at start-up, before its first call into
 * the library, and stops (or runs another build) when it returns 0.
 *
 * The generic library (-lpoly1305) needs no check: the dynamic loader picks
 * its build for the processor, and a context asks for IFMA itself.
 */
#ifndef POLY1305_AVX512IFMA_H
#define POLY1305_AVX512IFMA_H

#include "poly1305.h"

#if !defined(__x86_64__) || !defined(__GNUC__)
#error "poly1305_avx512ifma.h: the avx512ifma build is for x86-64, built with GCC or clang"
#endif

#include <cpuid.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a processor and operating system that report these values run the
 * avx512ifma build, else 0: max_leaf is EAX of cpuid leaf 0 (the highest
 * leaf), leaf1_ecx ECX of leaf 1, leaf7_ebx EBX of leaf 7 subleaf 0 (0
 * where max_leaf < 7), xcr0_low the low half of XCR0 (0 where OSXSAVE,
 * leaf 1 ECX bit 27, is clear: XGETBV is then undefined). The build needs
 * AVX (leaf 1 ECX bit 28), AVX2 (leaf 7 EBX bit 5), AVX-512 F (bit 16),
 * IFMA (bit 21) and VL (bit 31), and the operating system to save their
 * registers, which OSXSAVE and XCR0 tell: the SSE and AVX state (XCR0 bits
 * 1, 2), the opmask and both halves of the ZMM state (bits 5, 6, 7). A pure function of its arguments, for tests;
 * poly1305_avx512ifma_usable() asks the processor. */
static inline int poly1305_avx512ifma_usable_with(uint32_t max_leaf, uint32_t leaf1_ecx, uint32_t leaf7_ebx,
                                                  uint32_t xcr0_low) {
    const uint32_t leaf1 = UINT32_C(1) << 27 | UINT32_C(1) << 28; /* OSXSAVE, AVX */
    const uint32_t leaf7 = UINT32_C(1) << 5 | UINT32_C(1) << 16 | UINT32_C(1) << 21 | UINT32_C(1) << 31;
    const uint32_t xcr0 = UINT32_C(1) << 1 | UINT32_C(1) << 2 | UINT32_C(1) << 5 | UINT32_C(1) << 6 |
                          UINT32_C(1) << 7;
    return max_leaf >= 7 && (leaf1_ecx & leaf1) == leaf1 && (leaf7_ebx & leaf7) == leaf7 && (xcr0_low & xcr0) == xcr0;
}

/* Asks this processor (cpuid leaves 0, 1 and 7, and XGETBV where OSXSAVE
 * makes it available) and returns poly1305_avx512ifma_usable_with() of the
 * answers: 1 when this program may use the avx512ifma build. Some
 * microseconds on a virtual machine, where cpuid traps: call it once. */
static inline int poly1305_avx512ifma_usable(void) {
    unsigned int max_leaf = 0, leaf1_ecx = 0, leaf7_ebx = 0, xcr0_low = 0;
    unsigned int a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, max_leaf, b, c, d);
    __cpuid(1, a, b, leaf1_ecx, d);
    if (max_leaf >= 7) __cpuid_count(7, 0, a, leaf7_ebx, c, d);
    if ((leaf1_ecx & 1u << 27) != 0) {
        unsigned int xcr0_high = 0;
        __asm__ __volatile__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        (void)xcr0_high;
    }
    return poly1305_avx512ifma_usable_with(max_leaf, leaf1_ecx, leaf7_ebx, xcr0_low);
}

#ifdef __cplusplus
}
#endif

#endif
