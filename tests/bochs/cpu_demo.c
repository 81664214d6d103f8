/* Shows that the emulated processor runs AVX-512 IFMA: the CPUID and XCR0
 * bits the library's dispatch asks for, then one vpmadd52luq/huq with known
 * results. Exits 0 only when every bit is set and both products are right. */
#include <cpuid.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>

int main(void) {
    unsigned a, b, c, d;
    __cpuid_count(1, 0, a, b, c, d);
    const int osxsave = (c >> 27) & 1;
    __cpuid_count(7, 0, a, b, c, d);
    const int f = (b >> 16) & 1, ifma = (b >> 21) & 1, vl = (b >> 31) & 1;
    unsigned lo = 0, hi = 0;
    if (osxsave) __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const uint64_t xcr0 = ((uint64_t)hi << 32) | lo;
    printf("cpuid 7.0 ebx %08x: avx512f %d, avx512ifma %d, avx512vl %d; osxsave %d, xcr0 %llx (bits 5..7: %llx)\n",
           b, f, ifma, vl, osxsave, (unsigned long long)xcr0, (unsigned long long)((xcr0 >> 5) & 7));
    if (!(f && ifma && vl && osxsave && ((xcr0 >> 5) & 7) == 7 && (xcr0 & 6) == 6)) {
        printf("no AVX-512 IFMA here\n");
        return 1;
    }
    /* (2^52 - 1)^2 = 2^104 - 2^53 + 1: low 52 bits 1, high 52 bits 2^52 - 2;
     * plus the accumulator 5 in each. */
    const __m256i x = _mm256_set1_epi64x(0xfffffffffffffLL);
    const __m256i acc = _mm256_set1_epi64x(5);
    uint64_t low[4], high[4];
    _mm256_storeu_si256((__m256i *)low, _mm256_madd52lo_epu64(acc, x, x));
    _mm256_storeu_si256((__m256i *)high, _mm256_madd52hi_epu64(acc, x, x));
    printf("vpmadd52luq: %llx, vpmadd52huq: %llx\n", (unsigned long long)low[0], (unsigned long long)high[0]);
    int ok = 1;
    for (int i = 0; i < 4; ++i) ok &= low[i] == 6 && high[i] == 0xffffffffffffeULL + 5;
    printf(ok ? "IFMA results right\n" : "IFMA results WRONG\n");
    return ok ? 0 : 1;
}
