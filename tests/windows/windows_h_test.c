/*
 * A Windows program that includes <windows.h> first, then poly1305.h: it
 * compiles (winnt.h defines STATUS_NO_MEMORY as a macro; the header leaves
 * that name to it and offers POLY1305_STATUS_NO_MEMORY), and the prefixed
 * statuses are the library's. Tags the RFC 8439 section 2.5.2 sample with
 * poly1305_tag through poly1305.dll; exits 0 when every check passes.
 */
#include <windows.h>

#include "poly1305.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    static const uint8_t key[32] = {
        0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33, 0x7f, 0x44, 0x52, 0xfe, 0x42, 0xd5, 0x06, 0xa8,
        0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d, 0xb2, 0xfd, 0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b,
    };
    static const char message[] = "Cryptographic Forum Research Group";
    static const uint8_t expected[16] = {
        0xa8, 0x06, 0x1d, 0xc1, 0x30, 0x51, 0x36, 0xc6, 0xc2, 0x2b, 0x8b, 0xaf, 0x0c, 0x01, 0x27, 0xa9,
    };
    static const struct {
        const char *name;
        long value, library;
    } statuses[] = {
        {"POLY1305_STATUS_OK", POLY1305_STATUS_OK, 0},
        {"POLY1305_STATUS_NULL_ARGUMENT", POLY1305_STATUS_NULL_ARGUMENT, 1},
        {"POLY1305_STATUS_NO_MEMORY", POLY1305_STATUS_NO_MEMORY, 2},
        {"POLY1305_STATUS_KEY_SIZE", POLY1305_STATUS_KEY_SIZE, 6},
        {"POLY1305_STATUS_DIGEST_SIZE", POLY1305_STATUS_DIGEST_SIZE, 9},
        /* Included after <windows.h>, the unprefixed name is Windows' own. */
        {"STATUS_NO_MEMORY (winnt.h's)", (long)STATUS_NO_MEMORY, (long)0xC0000017},
    };
    uint8_t tag[16] = {0};
    int failures = 0;
    size_t i;
    for (i = 0; i < sizeof statuses / sizeof statuses[0]; i++) {
        if (statuses[i].value != statuses[i].library) {
            printf("FAILED: %s is %ld, expected %ld\n", statuses[i].name, statuses[i].value, statuses[i].library);
            failures++;
        }
    }
    if (poly1305_tag(key, 32, (const uint8_t *)message, sizeof message - 1, tag, 16) != POLY1305_STATUS_OK ||
        !poly1305_tags_equal(tag, expected)) {
        printf("FAILED: poly1305_tag of the sample\n");
        failures++;
    }
    if (poly1305_tag(key, 31, (const uint8_t *)message, 1, tag, 16) != POLY1305_STATUS_KEY_SIZE) {
        printf("FAILED: poly1305_tag of a 31-byte key\n");
        failures++;
    }
    printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
