/*
 * poly1305_tags_equal in constant time, under Valgrind's memcheck: both tags
 * are marked undefined (secret) before the call and its result defined only
 * after it, so any branch or memory index inside the comparison that depends
 * on the tags is reported, and counted here (VALGRIND_COUNT_ERRORS). The
 * comparison must add no report, for equal tags and for tags that differ
 * early, late or everywhere, and still answer rightly. A control, a
 * comparison that stops at the first difference, must add reports: the
 * marking reaches the bytes compared.
 * usage: valgrind -q tags_equal_ct_test (exits 77 when not under Valgrind)
 */
#include <valgrind/memcheck.h>

#include "poly1305.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* What a comparison must not be: it returns at the first differing byte. */
static int early_exit_equal(const uint8_t a[16], const uint8_t b[16]) {
    size_t i;
    for (i = 0; i < 16; i++) {
        if (a[i] != b[i]) return 0;
    }
    return 1;
}

typedef int (*Compare)(const uint8_t a[16], const uint8_t b[16]);

static int header_equal(const uint8_t a[16], const uint8_t b[16]) { return poly1305_tags_equal(a, b); }

/* The reports memcheck adds while `compare` compares the secret copies of
 * a and b; *result gets its answer. */
static unsigned reports_of(Compare compare, const uint8_t a[16], const uint8_t b[16], int *result) {
    uint8_t secret_a[16], secret_b[16];
    volatile int answer;
    unsigned before, after;
    memcpy(secret_a, a, 16);
    memcpy(secret_b, b, 16);
    VALGRIND_MAKE_MEM_UNDEFINED(secret_a, 16);
    VALGRIND_MAKE_MEM_UNDEFINED(secret_b, 16);
    before = VALGRIND_COUNT_ERRORS;
    answer = compare(secret_a, secret_b);
    VALGRIND_MAKE_MEM_DEFINED((const void *)&answer, sizeof answer);
    after = VALGRIND_COUNT_ERRORS;
    *result = answer;
    return after - before;
}

int main(void) {
    static const struct {
        const char *why;
        size_t differing_byte; /* 16: none; 17: every byte */
    } cases[] = {
        {"equal", 16}, {"first byte differs", 0}, {"byte 7 differs", 7}, {"last byte differs", 15},
        {"every byte differs", 17},
    };
    int failures = 0;
    size_t c, i;
    if (!RUNNING_ON_VALGRIND) {
        printf("SKIPPED: not running under Valgrind\n");
        return 77;
    }
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        uint8_t a[16], b[16];
        int equal = 0, control = 0;
        unsigned reports, control_reports;
        for (i = 0; i < 16; i++) a[i] = b[i] = (uint8_t)(i * 37 + 5);
        if (cases[c].differing_byte < 16) b[cases[c].differing_byte] ^= 0x40;
        if (cases[c].differing_byte == 17) {
            for (i = 0; i < 16; i++) b[i] = (uint8_t)~a[i];
        }
        reports = reports_of(header_equal, a, b, &equal);
        control_reports = reports_of(early_exit_equal, a, b, &control);
        printf("%s: poly1305_tags_equal %d with %u reports; the early-exit control %d with %u\n", cases[c].why, equal,
               reports, control, control_reports);
        if (reports != 0 || equal != (cases[c].differing_byte == 16)) {
            printf("FAILED [%s] poly1305_tags_equal: no report and the right answer\n", cases[c].why);
            failures++;
        }
        if (control_reports == 0) {
            printf("FAILED [%s] the control's branches on the tags are not reported\n", cases[c].why);
            failures++;
        }
    }
    printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
