/*
 * What poly1305_tag, the header's one-shot tag, asks of the library: this
 * program defines the four functions itself, each recording its call and
 * arguments and returning the status a case gives it. For each case (a
 * status for each function), poly1305_tag must call init, then update and
 * digest while they succeed, then destroy whenever init made a context,
 * with the arguments it was given (the key's halves, the context init
 * made), and return the first failing status, else destroy's.
 * Prints a line for each failed check; exits 0 when all pass.
 */
#include "poly1305.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int checks, failures;

static void check(int ok, const char *case_name, const char *what) {
    ++checks;
    if (!ok) {
        ++failures;
        printf("FAILED [%s] %s\n", case_name, what);
    }
}

/* The statuses the four functions return in the current case, and what
 * they were called with. */
static int32_t init_status, update_status, digest_status, destroy_status;
static char calls[64];
static struct {
    const uint8_t *r, *s, *in;
    size_t r_len, s_len, len, tag_len;
    const Poly1305Context *update_ctx, *digest_ctx, *destroy_ctx;
    uint8_t *tag;
} seen;
/* The context the fake init hands out: any address will do, it is never
 * read. */
static int context_storage;
#define FAKE_CONTEXT ((Poly1305Context *)(void *)&context_storage)

static void record(const char *name) {
    if (calls[0] != '\0') strncat(calls, " ", sizeof calls - strlen(calls) - 1);
    strncat(calls, name, sizeof calls - strlen(calls) - 1);
}

int32_t poly1305_init(Poly1305Context **out, const uint8_t *r, size_t r_len, const uint8_t *s, size_t s_len) {
    record("init");
    seen.r = r, seen.r_len = r_len, seen.s = s, seen.s_len = s_len;
    if (init_status == POLY1305_STATUS_OK) *out = FAKE_CONTEXT;
    if (init_status == POLY1305_STATUS_NO_MEMORY) *out = NULL;
    return init_status;
}

int32_t poly1305_update(Poly1305Context *ctx, const uint8_t *in, size_t len) {
    record("update");
    seen.update_ctx = ctx, seen.in = in, seen.len = len;
    return update_status;
}

int32_t poly1305_digest(const Poly1305Context *ctx, uint8_t *tag, size_t tag_len) {
    record("digest");
    seen.digest_ctx = ctx, seen.tag = tag, seen.tag_len = tag_len;
    return digest_status;
}

int32_t poly1305_destroy(Poly1305Context *ctx) {
    record("destroy");
    seen.destroy_ctx = ctx;
    return destroy_status;
}

static void test_calls_and_statuses(void) {
    static const struct {
        const char *why;
        int32_t init, update, digest, destroy;
        const char *calls;
        int32_t status;
    } cases[] = {
        {"all succeed", 0, 0, 0, 0, "init update digest destroy", POLY1305_STATUS_OK},
        {"init: null argument", 1, 0, 0, 0, "init", POLY1305_STATUS_NULL_ARGUMENT},
        {"init: no memory", 2, 0, 0, 0, "init", POLY1305_STATUS_NO_MEMORY},
        {"init: key size", 6, 0, 0, 0, "init", POLY1305_STATUS_KEY_SIZE},
        {"update fails", 0, 1, 0, 0, "init update destroy", POLY1305_STATUS_NULL_ARGUMENT},
        {"update fails, destroy too", 0, 1, 0, 1, "init update destroy", POLY1305_STATUS_NULL_ARGUMENT},
        {"digest: null argument", 0, 0, 1, 0, "init update digest destroy", POLY1305_STATUS_NULL_ARGUMENT},
        {"digest: digest size", 0, 0, 9, 0, "init update digest destroy", POLY1305_STATUS_DIGEST_SIZE},
        {"digest fails, destroy too", 0, 0, 9, 1, "init update digest destroy", POLY1305_STATUS_DIGEST_SIZE},
        {"destroy fails alone", 0, 0, 0, 1, "init update digest destroy", POLY1305_STATUS_NULL_ARGUMENT},
    };
    static const uint8_t key[32] = {1, 2, 3};
    static const uint8_t message[5] = {9};
    size_t c;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        uint8_t tag[16];
        memset(&seen, 0, sizeof seen);
        calls[0] = '\0';
        init_status = cases[c].init, update_status = cases[c].update;
        digest_status = cases[c].digest, destroy_status = cases[c].destroy;
        check(poly1305_tag(key, 32, message, 5, tag, 16) == cases[c].status, cases[c].why, "the status returned");
        check(strcmp(calls, cases[c].calls) == 0, cases[c].why, "the calls made");
        check(seen.r == key && seen.r_len == 16 && seen.s == key + 16 && seen.s_len == 16, cases[c].why,
              "init gets the key's halves");
        if (strstr(cases[c].calls, "update") != NULL) {
            check(seen.update_ctx == FAKE_CONTEXT && seen.in == message && seen.len == 5, cases[c].why,
                  "update gets init's context and the message");
        }
        if (strstr(cases[c].calls, "digest") != NULL) {
            check(seen.digest_ctx == FAKE_CONTEXT && seen.tag == tag && seen.tag_len == 16, cases[c].why,
                  "digest gets init's context and the tag buffer");
        }
        if (strstr(cases[c].calls, "destroy") != NULL) {
            check(seen.destroy_ctx == FAKE_CONTEXT, cases[c].why, "destroy gets init's context");
        }
    }
}

/* A key of the wrong length or none: init gets halves it refuses, pointers
 * into the key (or null), never beyond it. */
static void test_key_halves(void) {
    static const uint8_t key[64] = {0};
    static const struct {
        const char *why;
        int key;
        size_t key_len, half;
    } cases[] = {
        {"32 bytes", 1, 32, 16},
        {"31 bytes", 1, 31, 0},
        {"16 bytes", 1, 16, 0},
        {"64 bytes", 1, 64, 0},
        {"0 bytes", 1, 0, 0},
        {"null", 0, 32, 16},
        {"null, 31 bytes", 0, 31, 0},
    };
    size_t c;
    init_status = POLY1305_STATUS_KEY_SIZE;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        uint8_t tag[16];
        const uint8_t *r = cases[c].key ? key : NULL;
        calls[0] = '\0';
        check(poly1305_tag(r, cases[c].key_len, key, 1, tag, 16) == POLY1305_STATUS_KEY_SIZE, cases[c].why,
              "init's status");
        check(seen.r == r && seen.r_len == cases[c].half && seen.s_len == cases[c].half, cases[c].why,
              "init gets r and the halves' length");
        check(seen.s == (r == NULL ? NULL : r + cases[c].half), cases[c].why, "s is the key's second half");
    }
}

int main(void) {
    test_calls_and_statuses();
    test_key_halves();
    printf("%s: %d checks, %d failed\n", failures ? "FAILED" : "passed", checks, failures);
    return failures ? 1 : 0;
}
