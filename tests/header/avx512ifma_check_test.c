/*
 * The start-up check of poly1305_avx512ifma.h. poly1305_avx512ifma_usable_with
 * on a table of cpuid and XCR0 values: all it needs gives 1, every bit it
 * needs cleared in turn gives 0, and bits it does not need change nothing.
 * Then poly1305_avx512ifma_usable() on this machine: on Linux it must agree
 * with the flags the kernel lists in /proc/cpuinfo (it lists AVX, AVX2 and
 * the AVX-512 ones only where it also saves their registers).
 * Prints a line for each failed check; exits 0 when all pass.
 */
#include "poly1305_avx512ifma.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int checks, failures;

static void check(int ok, const char *case_name, long detail, const char *what) {
    ++checks;
    if (!ok) {
        ++failures;
        printf("FAILED [%s %ld] %s\n", case_name, detail, what);
    }
}

/* What the build needs, register by register. */
enum { kLeaf1Osxsave = 27, kLeaf1Avx = 28 };
static const unsigned leaf1_bits[] = {kLeaf1Osxsave, kLeaf1Avx};
static const unsigned leaf7_bits[] = {5, 16, 21, 31}; /* AVX2, AVX-512 F, IFMA, VL */
static const unsigned xcr0_bits[] = {1, 2, 5, 6, 7};  /* SSE, AVX; opmask, ZMM low halves, ZMM 16-31 */
static const uint32_t leaf1_needed = 1u << 27 | 1u << 28;
static const uint32_t leaf7_needed = 1u << 5 | 1u << 16 | 1u << 21 | 1u << 31;
static const uint32_t xcr0_needed = 0xe6;

static void test_table(void) {
    static const struct {
        const char *why;
        uint32_t max_leaf, leaf1_ecx, leaf7_ebx, xcr0;
        int usable;
    } cases[] = {
        {"exactly what is needed", 7, 1u << 27 | 1u << 28, 1u << 5 | 1u << 16 | 1u << 21 | 1u << 31, 0xe6, 1},
        {"every bit set, leaf 0x1b", 0x1b, 0xffffffff, 0xffffffff, 0xffffffff, 1},
        {"every bit set but leaf 7 missing", 6, 0xffffffff, 0xffffffff, 0xffffffff, 0},
        {"nothing", 0, 0, 0, 0, 0},
        {"AVX2 and its state only (an x86-64-v3 machine)", 0x16, 0x7ffefbff, 0x029c67af, 0x7, 0},
        {"AVX-512 F, VL without IFMA (Skylake-SP)", 0x16, 0x7ffefbff, 0xd19ffffb, 0xff, 0},
        {"IFMA, the system saving no ZMM state", 0x1b, 0x7ffefbff, 0xf3bfb7ef, 0x7, 0},
        {"IFMA with its state (Ice Lake-SP)", 0x1b, 0x7ffefbff, 0xf3bfb7ef, 0x2e7, 1},
        {"IFMA, XCR0 read without OSXSAVE", 0x1b, 0x77fefbff, 0xf3bfb7ef, 0x2e7, 0},
    };
    size_t c, i;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        check(poly1305_avx512ifma_usable_with(cases[c].max_leaf, cases[c].leaf1_ecx, cases[c].leaf7_ebx,
                                              cases[c].xcr0) == cases[c].usable,
              cases[c].why, (long)c, "usable as the table says");
    }
    /* Each needed bit cleared alone, from exactly the needed bits and from
     * every bit set. */
    for (c = 0; c < 2; c++) {
        const uint32_t extra = c == 0 ? 0 : 0xffffffff;
        const uint32_t l1 = leaf1_needed | extra, l7 = leaf7_needed | extra, x = xcr0_needed | extra;
        for (i = 0; i < sizeof leaf1_bits / sizeof leaf1_bits[0]; i++) {
            check(!poly1305_avx512ifma_usable_with(7, l1 & ~(1u << leaf1_bits[i]), l7, x), "leaf 1 ECX bit cleared",
                  (long)leaf1_bits[i], "not usable");
        }
        for (i = 0; i < sizeof leaf7_bits / sizeof leaf7_bits[0]; i++) {
            check(!poly1305_avx512ifma_usable_with(7, l1, l7 & ~(1u << leaf7_bits[i]), x), "leaf 7 EBX bit cleared",
                  (long)leaf7_bits[i], "not usable");
        }
        for (i = 0; i < sizeof xcr0_bits / sizeof xcr0_bits[0]; i++) {
            check(!poly1305_avx512ifma_usable_with(7, l1, l7, x & ~(1u << xcr0_bits[i])), "XCR0 bit cleared",
                  (long)xcr0_bits[i], "not usable");
        }
    }
    /* Any single bit that is not needed, added to exactly the needed ones,
     * changes nothing. */
    for (i = 0; i < 32; i++) {
        const uint32_t bit = 1u << i;
        if ((leaf1_needed & bit) == 0) {
            check(poly1305_avx512ifma_usable_with(7, leaf1_needed | bit, leaf7_needed, xcr0_needed),
                  "leaf 1 ECX bit added", (long)i, "usable");
        }
        if ((leaf7_needed & bit) == 0) {
            check(poly1305_avx512ifma_usable_with(7, leaf1_needed, leaf7_needed | bit, xcr0_needed),
                  "leaf 7 EBX bit added", (long)i, "usable");
        }
        if ((xcr0_needed & bit) == 0) {
            check(poly1305_avx512ifma_usable_with(7, leaf1_needed, leaf7_needed, xcr0_needed | bit),
                  "XCR0 bit added", (long)i, "usable");
        }
    }
}

/* On Linux: 1 when the kernel lists every flag the build needs for the
 * first processor, 0 when it lacks one, -1 when /proc/cpuinfo is unreadable. */
static int kernel_lists_the_flags(void) {
    static const char *const needed[] = {"avx", "avx2", "avx512f", "avx512vl", "avx512ifma"};
    static char line[8192];
    FILE *cpuinfo = fopen("/proc/cpuinfo", "r");
    int result = -1;
    if (cpuinfo == NULL) return -1;
    while (result < 0 && fgets(line, sizeof line, cpuinfo) != NULL) {
        size_t i;
        if (strncmp(line, "flags", 5) != 0) continue;
        result = 1;
        line[strcspn(line, "\n")] = ' ';
        for (i = 0; i < sizeof needed / sizeof needed[0]; i++) {
            char word[32];
            snprintf(word, sizeof word, " %s ", needed[i]);
            if (strstr(line, word) == NULL) result = 0;
        }
    }
    fclose(cpuinfo);
    return result;
}

int main(void) {
    const int usable = poly1305_avx512ifma_usable();
    test_table();
    printf("this machine: poly1305_avx512ifma_usable() = %d\n", usable);
#if defined(__linux__)
    {
        const int listed = kernel_lists_the_flags();
        check(listed >= 0, "/proc/cpuinfo", 0, "lists the processor's flags");
        check(listed < 0 || usable == listed, "/proc/cpuinfo", listed, "the check agrees with the kernel's flags");
    }
#endif
    printf("%s: %d checks, %d failed\n", failures ? "FAILED" : "passed", checks, failures);
    return failures ? 1 : 0;
}
