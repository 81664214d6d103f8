/*
 * The header's helpers against the library: poly1305_tag, the one-shot tag,
 * and poly1305_tags_equal, the constant-time comparison of two tags.
 *   - poly1305_tag gives the published tag of the RFC 8439 section 2.5.2
 *     sample, and for messages of every length from 0 to 300 under several
 *     keys the tag that init, update in pieces and digest give;
 *   - its statuses, one case per way to call it wrongly, each with the tag
 *     buffer's canaries: only a successful call writes, and only 16 bytes;
 *   - poly1305_tags_equal: equal pairs give 1; a pair that differs in any
 *     one bit (each of the 128), or in several bytes, gives 0.
 * Prints a line for each failed check; exits 0 when all pass.
 */
#include "poly1305.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int checks, failures;

static void check(int ok, const char *case_name, long detail, const char *what) {
    ++checks;
    if (!ok) {
        ++failures;
        if (failures <= 40) printf("FAILED [%s %ld] %s\n", case_name, detail, what);
    }
}

static const uint8_t sample_key[32] = {
    0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33, 0x7f, 0x44, 0x52, 0xfe, 0x42, 0xd5, 0x06, 0xa8,
    0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d, 0xb2, 0xfd, 0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b,
};
static const char sample_message[] = "Cryptographic Forum Research Group";
static const uint8_t sample_tag[16] = {
    0xa8, 0x06, 0x1d, 0xc1, 0x30, 0x51, 0x36, 0xc6, 0xc2, 0x2b, 0x8b, 0xaf, 0x0c, 0x01, 0x27, 0xa9,
};

/* The tag through the library's own calls, the message in pieces of 7
 * bytes; 0 on success. */
static int tag_in_pieces(const uint8_t key[32], const uint8_t *message, size_t len, uint8_t tag[16]) {
    Poly1305Context *ctx = NULL;
    size_t at = 0;
    int failed;
    if (poly1305_init(&ctx, key, 16, key + 16, 16) != POLY1305_STATUS_OK) return 1;
    failed = poly1305_update(ctx, message, 0) != POLY1305_STATUS_OK;
    while (at < len) {
        const size_t take = len - at < 7 ? len - at : 7;
        failed |= poly1305_update(ctx, message + at, take) != POLY1305_STATUS_OK;
        at += take;
    }
    failed |= poly1305_digest(ctx, tag, 16) != POLY1305_STATUS_OK;
    return poly1305_destroy(ctx) != POLY1305_STATUS_OK || failed;
}

static void test_tags(void) {
    /* Keys: the sample's; all ones (r clamped, s = 2^128 - 1, so the final
     * addition wraps); r = 0 (the tag is s); a key of bytes 7 i + 3. */
    uint8_t keys[4][32];
    static uint8_t message[300];
    size_t k, len, i;
    uint8_t tag[16];
    memcpy(keys[0], sample_key, 32);
    memset(keys[1], 0xff, 32);
    memset(keys[2], 0, 16);
    for (i = 16; i < 32; i++) keys[2][i] = (uint8_t)(i * 5);
    for (i = 0; i < 32; i++) keys[3][i] = (uint8_t)(7 * i + 3);
    for (i = 0; i < sizeof message; i++) message[i] = (uint8_t)(i * 31 + 7);

    memset(tag, 0, sizeof tag);
    check(poly1305_tag(sample_key, 32, (const uint8_t *)sample_message, sizeof sample_message - 1, tag, 16) ==
              POLY1305_STATUS_OK,
          "RFC 8439 2.5.2", 0, "poly1305_tag returns 0");
    check(memcmp(tag, sample_tag, 16) == 0, "RFC 8439 2.5.2", 0, "poly1305_tag gives the published tag");

    for (k = 0; k < sizeof keys / sizeof keys[0]; k++) {
        for (len = 0; len <= sizeof message; len++) {
            uint8_t want[16];
            memset(tag, 0, sizeof tag);
            check(tag_in_pieces(keys[k], message, len, want) == 0, "key", (long)k, "the library's own calls");
            check(poly1305_tag(keys[k], 32, message, len, tag, 16) == POLY1305_STATUS_OK, "length", (long)len,
                  "poly1305_tag returns 0");
            check(memcmp(tag, want, 16) == 0, "length", (long)len, "poly1305_tag equals init, update, digest");
        }
    }
    check(poly1305_tag(keys[2], 32, message, 0, tag, 16) == POLY1305_STATUS_OK && memcmp(tag, keys[2] + 16, 16) == 0,
          "r = 0", 0, "the tag is s");
}

static void test_tag_statuses(void) {
    static const uint8_t data[3] = {1, 2, 3};
    static const struct {
        const char *why;
        int key;
        size_t key_len;
        int in;
        size_t len;
        int tag;
        size_t tag_len;
        int32_t status;
    } cases[] = {
        {"key null", 0, 32, 1, 3, 1, 16, POLY1305_STATUS_NULL_ARGUMENT},
        {"key null, bad length", 0, 31, 1, 3, 1, 16, POLY1305_STATUS_NULL_ARGUMENT},
        {"key of 0 bytes", 1, 0, 1, 3, 1, 16, POLY1305_STATUS_KEY_SIZE},
        {"key of 16 bytes", 1, 16, 1, 3, 1, 16, POLY1305_STATUS_KEY_SIZE},
        {"key of 31 bytes", 1, 31, 1, 3, 1, 16, POLY1305_STATUS_KEY_SIZE},
        {"key of 33 bytes", 1, 33, 1, 3, 1, 16, POLY1305_STATUS_KEY_SIZE},
        {"key of 64 bytes, in null", 1, 64, 0, 3, 1, 16, POLY1305_STATUS_KEY_SIZE},
        {"in null", 1, 32, 0, 3, 1, 16, POLY1305_STATUS_NULL_ARGUMENT},
        {"in null, length 0", 1, 32, 0, 0, 1, 16, POLY1305_STATUS_NULL_ARGUMENT},
        {"in null, tag null", 1, 32, 0, 3, 0, 16, POLY1305_STATUS_NULL_ARGUMENT},
        {"tag null", 1, 32, 1, 3, 0, 16, POLY1305_STATUS_NULL_ARGUMENT},
        {"tag null, bad length", 1, 32, 1, 3, 0, 15, POLY1305_STATUS_NULL_ARGUMENT},
        {"tag of 15", 1, 32, 1, 3, 1, 15, POLY1305_STATUS_DIGEST_SIZE},
        {"tag of 17", 1, 32, 1, 3, 1, 17, POLY1305_STATUS_DIGEST_SIZE},
        {"tag of 0", 1, 32, 1, 3, 1, 0, POLY1305_STATUS_DIGEST_SIZE},
        {"length 0", 1, 32, 1, 0, 1, 16, POLY1305_STATUS_OK},
        {"good", 1, 32, 1, 3, 1, 16, POLY1305_STATUS_OK},
    };
    size_t c, b;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        uint8_t buffer[40], want[16];
        int canaries_intact = 1;
        const size_t written = cases[c].status == POLY1305_STATUS_OK ? 16 : 0;
        memset(buffer, 0xee, sizeof buffer);
        check(poly1305_tag(cases[c].key ? sample_key : NULL, cases[c].key_len, cases[c].in ? data : NULL, cases[c].len,
                           cases[c].tag ? buffer : NULL, cases[c].tag_len) == cases[c].status,
              cases[c].why, (long)c, "status");
        for (b = written; b < sizeof buffer; b++) canaries_intact = canaries_intact && buffer[b] == 0xee;
        check(canaries_intact, cases[c].why, (long)c, "nothing written beyond the tag, nothing at all if refused");
        if (written) {
            check(tag_in_pieces(sample_key, data, cases[c].len, want) == 0 && memcmp(buffer, want, 16) == 0,
                  cases[c].why, (long)c, "the tag written is the message's");
        }
    }
}

static void test_tags_equal(void) {
    /* Tags to start from: zeros, ones, the sample's, and bytes 0x80 (each
     * byte's high bit set, so a difference in it is the largest one). */
    uint8_t bases[4][16];
    size_t base, bit, i;
    memset(bases[0], 0, 16);
    memset(bases[1], 0xff, 16);
    memcpy(bases[2], sample_tag, 16);
    memset(bases[3], 0x80, 16);
    for (base = 0; base < 4; base++) {
        uint8_t copy[16];
        memcpy(copy, bases[base], 16);
        check(poly1305_tags_equal(bases[base], copy) == 1, "equal copy of base", (long)base, "equal");
        check(poly1305_tags_equal(bases[base], bases[base]) == 1, "base with itself", (long)base, "equal");
        /* Each bit flipped alone, each way round. */
        for (bit = 0; bit < 128; bit++) {
            uint8_t other[16];
            memcpy(other, bases[base], 16);
            other[bit / 8] ^= (uint8_t)(1u << (bit % 8));
            check(poly1305_tags_equal(bases[base], other) == 0, "bit flipped", (long)(base * 1000 + bit), "differs");
            check(poly1305_tags_equal(other, bases[base]) == 0, "bit flipped, swapped", (long)(base * 1000 + bit),
                  "differs");
        }
        /* Every byte different; and the first and last bytes alone. */
        {
            uint8_t all[16], ends[16];
            for (i = 0; i < 16; i++) all[i] = (uint8_t)~bases[base][i];
            memcpy(ends, bases[base], 16);
            ends[0] ^= 0x55;
            ends[15] ^= 0xaa;
            check(poly1305_tags_equal(bases[base], all) == 0, "every byte complemented", (long)base, "differs");
            check(poly1305_tags_equal(bases[base], ends) == 0, "first and last bytes", (long)base, "differs");
        }
    }
}

int main(void) {
    test_tags();
    test_tag_statuses();
    test_tags_equal();
    printf("%s: %d checks, %d failed\n", failures ? "FAILED" : "passed", checks, failures);
    return failures ? 1 : 0;
}
