/*
 * The Windows library as its host meets it: loaded with LoadLibrary, its five
 * functions found by name with GetProcAddress, then the RFC 8439 vectors, the
 * same messages streamed in pieces cut at odd places, and every status in the
 * order the checks are made. All of it runs twice: on the first load, and on
 * a second load that the loader has to relocate.
 *
 * usage: windows_abi_test LIBRARY VECTORS
 *   LIBRARY  path of _poly1305.cp38-win_amd64.pyd
 *   VECTORS  path of tests/fixtures/rfc8439-poly1305.tsv
 * Prints a line for each failed check (the first 40), naming its case; exits
 * 0 when all pass.
 */
/* Either order of the two headers compiles; with this one first, the
 * unprefixed STATUS_NO_MEMORY, which this file does not use, would be
 * winnt.h's macro after <windows.h> (windows_h_test.c includes them the
 * other way round). */
#include "poly1305.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t (*init_fn)(Poly1305Context **, const uint8_t *, size_t, const uint8_t *, size_t);
typedef int32_t (*update_fn)(Poly1305Context *, const uint8_t *, size_t);
typedef int32_t (*digest_fn)(const Poly1305Context *, uint8_t *, size_t);
typedef int32_t (*destroy_fn)(Poly1305Context *);
typedef void *(*module_init_fn)(void);

static init_fn lib_init;
static update_fn lib_update;
static digest_fn lib_digest;
static destroy_fn lib_destroy;
static module_init_fn lib_module_init;

static int checks, failures;
static const char *pass = ""; /* which load of the library is under test */

/* Every failure is counted; the first few are named, enough to see a pattern
 * without a screenful of lines from one fault. */
enum { kFailuresShown = 40 };

static void check(int ok, const char *case_name, const char *what) {
    ++checks;
    if (!ok) {
        ++failures;
        if (failures <= kFailuresShown) printf("FAILED %s[%s] %s\n", pass, case_name, what);
        if (failures == kFailuresShown + 1) printf("(further failures counted, not shown)\n");
    }
}

/* ---- Loading. ---- */

/* Loads the library and finds the five functions; returns the module, or
 * NULL when it does not load or lacks one of them. */
static HMODULE load_library(const char *path) {
    HMODULE module = LoadLibraryA(path);
    if (module == NULL) {
        printf("FAILED LoadLibrary(%s): error %lu\n", path, (unsigned long)GetLastError());
        return NULL;
    }
    /* GetProcAddress returns a generic function pointer; the casts through
     * void (*)(void) state that the real type is known. */
    struct {
        const char *name;
        void (**slot)(void);
    } exports[] = {
        {"poly1305_init", (void (**)(void))&lib_init},
        {"poly1305_update", (void (**)(void))&lib_update},
        {"poly1305_digest", (void (**)(void))&lib_digest},
        {"poly1305_destroy", (void (**)(void))&lib_destroy},
        {"PyInit__poly1305", (void (**)(void))&lib_module_init},
    };
    int found = 1;
    for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        *exports[i].slot = (void (*)(void))GetProcAddress(module, exports[i].name);
        check(*exports[i].slot != NULL, exports[i].name, "GetProcAddress finds it");
        found = found && *exports[i].slot != NULL;
    }
    return found ? module : NULL;
}

/* ---- The vector file: name, key, message, tag, in hex, tab-separated. ---- */

enum { kMaxVectors = 64, kMaxMessage = 2048 };

typedef struct {
    char name[64];
    uint8_t key[32];
    uint8_t message[kMaxMessage];
    size_t message_len;
    uint8_t tag[16];
} Vector;

static Vector vectors[kMaxVectors];
static size_t vector_count;

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the hex field text (up to a tab, newline or end) into out; returns
 * the number of bytes, or -1 on a bad digit, an odd count or overflow. */
static long from_hex(const char *text, uint8_t *out, size_t room) {
    size_t n = 0;
    while (*text != '\0' && *text != '\t' && *text != '\n' && *text != '\r') {
        const int hi = hex_digit(text[0]), lo = text[1] == '\0' ? -1 : hex_digit(text[1]);
        if (hi < 0 || lo < 0 || n == room) return -1;
        out[n++] = (uint8_t)(hi << 4 | lo);
        text += 2;
    }
    return (long)n;
}

static const char *next_field(const char *text) {
    const char *tab = strchr(text, '\t');
    return tab == NULL ? NULL : tab + 1;
}

static int read_vectors(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        printf("FAILED cannot open %s\n", path);
        return 0;
    }
    static char line[8192];
    int ok = 1;
    while (ok && fgets(line, sizeof line, f) != NULL) {
        if (strchr(line, '\n') == NULL && !feof(f)) {
            printf("FAILED a line of %s is longer than %u bytes\n", path, (unsigned)sizeof line);
            ok = 0;
            break;
        }
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r' || strncmp(line, "name\t", 5) == 0) {
            continue;
        }
        if (vector_count == kMaxVectors) {
            printf("FAILED more than %d vectors in %s\n", kMaxVectors, path);
            ok = 0;
            break;
        }
        Vector *v = &vectors[vector_count];
        const char *key = next_field(line);
        const char *message = key ? next_field(key) : NULL;
        const char *tag = message ? next_field(message) : NULL;
        long message_len = message ? from_hex(message, v->message, sizeof v->message) : -1;
        if (tag == NULL || from_hex(key, v->key, 32) != 32 || message_len < 0 ||
            from_hex(tag, v->tag, 16) != 16) {
            printf("FAILED malformed vector line: %.60s...\n", line);
            ok = 0;
            break;
        }
        const size_t name_len = (size_t)(key - 1 - line);
        snprintf(v->name, sizeof v->name, "%.*s", (int)name_len, line);
        v->message_len = (size_t)message_len;
        ++vector_count;
    }
    fclose(f);
    return ok;
}

/* ---- Tags through the five functions. ---- */

/* An empty message still needs a non-null pointer: update refuses null. */
static const uint8_t nothing[1];

static void tag_in_one_call(const uint8_t key[32], const uint8_t *message, size_t len,
                            const char *case_name, uint8_t tag[16]);

/* The tag of a message fed in pieces: piece i has length sizes[i % n_sizes]
 * (the last one what is left). With digest_between, a digest after every
 * piece must equal the one-call tag of the bytes given so far. */
static void tag_in_pieces(const uint8_t key[32], const uint8_t *message, size_t len,
                          const size_t *sizes, size_t n_sizes, int digest_between,
                          const char *case_name, uint8_t tag[16]) {
    Poly1305Context *ctx = NULL;
    memset(tag, 0, 16);
    check(lib_init(&ctx, key, 16, key + 16, 16) == STATUS_OK, case_name, "init returns 0");
    if (ctx == NULL) return;
    size_t at = 0;
    for (size_t i = 0; at < len || i == 0; ++i) {
        size_t take = sizes[i % n_sizes];
        if (take > len - at) take = len - at;
        check(lib_update(ctx, len ? message + at : nothing, take) == STATUS_OK, case_name,
              "update returns 0");
        at += take;
        if (digest_between) {
            uint8_t so_far[16], expected[16];
            check(lib_digest(ctx, so_far, 16) == STATUS_OK, case_name, "digest returns 0");
            tag_in_one_call(key, message, at, case_name, expected);
            check(memcmp(so_far, expected, 16) == 0, case_name,
                  "a digest part-way equals the one-call tag of the bytes so far");
        }
    }
    check(lib_digest(ctx, tag, 16) == STATUS_OK, case_name, "digest returns 0");
    check(lib_destroy(ctx) == STATUS_OK, case_name, "destroy returns 0");
}

static void tag_in_one_call(const uint8_t key[32], const uint8_t *message, size_t len,
                            const char *case_name, uint8_t tag[16]) {
    const size_t whole = len;
    tag_in_pieces(key, message, len, &whole, 1, 0, case_name, tag);
}

static void test_vectors(void) {
    check(vector_count >= 12, "vector file", "holds the RFC 8439 vectors");
    for (size_t i = 0; i < vector_count; ++i) {
        const Vector *v = &vectors[i];
        uint8_t tag[16];
        tag_in_one_call(v->key, v->message, v->message_len, v->name, tag);
        check(memcmp(tag, v->tag, 16) == 0, v->name, "one-call tag equals the published tag");
    }
}

/* Pieces that straddle block edges in every way: lengths 1, 15, 17 and 31
 * leave the block part-filled by different amounts, 0 is an empty update
 * between others, 16 and 33 arrive with and without a pending partial block. */
static void test_streaming(void) {
    static const size_t byte_by_byte[] = {1};
    static const size_t odd_pieces[] = {1, 15, 17, 0, 3, 31, 16, 33};
    static const size_t after_one_byte[] = {1, 16};
    static const struct {
        const char *why;
        const size_t *sizes;
        size_t n_sizes;
        int digest_between;
    } patterns[] = {
        {"byte by byte", byte_by_byte, 1, 0},
        {"pieces 1,15,17,0,3,31,16,33", odd_pieces, 8, 0},
        {"pieces 1,16,16,... with a digest after each", after_one_byte, 2, 1},
    };
    for (size_t i = 0; i < vector_count; ++i) {
        const Vector *v = &vectors[i];
        char case_name[128];
        uint8_t tag[16];
        for (size_t p = 0; p < sizeof patterns / sizeof patterns[0]; ++p) {
            snprintf(case_name, sizeof case_name, "%s, %s", v->name, patterns[p].why);
            tag_in_pieces(v->key, v->message, v->message_len, patterns[p].sizes, patterns[p].n_sizes,
                          patterns[p].digest_between, case_name, tag);
            check(memcmp(tag, v->tag, 16) == 0, case_name, "streamed tag equals the published tag");
        }
        /* Every single cut point: two updates, the first of cut bytes. */
        for (size_t cut = 0; cut <= v->message_len; ++cut) {
            const size_t sizes[] = {cut, v->message_len - cut};
            snprintf(case_name, sizeof case_name, "%s, cut at %u", v->name, (unsigned)cut);
            tag_in_pieces(v->key, v->message, v->message_len, sizes, 2, 0, case_name, tag);
            check(memcmp(tag, v->tag, 16) == 0, case_name, "streamed tag equals the published tag");
        }
    }
}

/* Long messages, which a single update hands to the vector path where the
 * processor has AVX2: the one-call tag equals the published-by-construction
 * tag (computed with unbounded integers) and the tag of short pieces, which
 * stay on the portable path. Message byte i is i * 31 + 7, key byte i is
 * 0xf0 + 7 i (both mod 256). */
static void test_long_messages(void) {
    static const struct {
        size_t len;
        const char *tag_hex;
    } cases[] = {
        {16384 + 37, "3924458e74310c6e09fe90148b978a85"},
        {3 * 65536 + 5, "1d256e2d66d05ee81da530acd50d28ec"},
    };
    static uint8_t message[3 * 65536 + 5];
    static const size_t sevens[] = {7}, mixed[] = {20000, 1, 300, 9000};
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = (uint8_t)(0xf0 + 7 * i);
    for (size_t i = 0; i < sizeof message; ++i) message[i] = (uint8_t)(i * 31 + 7);
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        char case_name[64];
        uint8_t want[16], tag[16];
        snprintf(case_name, sizeof case_name, "%u-byte message", (unsigned)cases[c].len);
        from_hex(cases[c].tag_hex, want, sizeof want);
        tag_in_one_call(key, message, cases[c].len, case_name, tag);
        check(memcmp(tag, want, 16) == 0, case_name, "one-call tag equals the expected tag");
        tag_in_pieces(key, message, cases[c].len, sevens, 1, 0, case_name, tag);
        check(memcmp(tag, want, 16) == 0, case_name, "the tag of 7-byte pieces equals the expected tag");
        tag_in_pieces(key, message, cases[c].len, mixed, 4, 0, case_name, tag);
        check(memcmp(tag, want, 16) == 0, case_name, "the tag of mixed pieces equals the expected tag");
    }
}

/* ---- Every status, in the order the checks are made. ---- */

#define UNWRITTEN ((Poly1305Context *)(uintptr_t)0x5a5a5a5a)

static void test_init_statuses(void) {
    static const struct {
        const char *why;
        int out, r, s;
        size_t r_len, s_len;
        int32_t status;
    } cases[] = {
        {"out null", 0, 1, 1, 16, 16, STATUS_NULL_ARGUMENT},
        {"r null", 1, 0, 1, 16, 16, STATUS_NULL_ARGUMENT},
        {"s null, before a bad length", 1, 1, 0, 7, 16, STATUS_NULL_ARGUMENT},
        {"all null, bad lengths", 0, 0, 0, 0, 0, STATUS_NULL_ARGUMENT},
        {"r half short", 1, 1, 1, 15, 16, STATUS_KEY_SIZE},
        {"s half long", 1, 1, 1, 16, 32, STATUS_KEY_SIZE},
        {"both halves 32", 1, 1, 1, 32, 32, STATUS_KEY_SIZE},
        {"lengths near 2^64", 1, 1, 1, SIZE_MAX, SIZE_MAX, STATUS_KEY_SIZE},
        {"good", 1, 1, 1, 16, 16, STATUS_OK},
    };
    static const uint8_t key[32] = {1};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Poly1305Context *handle = UNWRITTEN;
        const int32_t status = lib_init(cases[i].out ? &handle : NULL, cases[i].r ? key : NULL,
                                        cases[i].r_len, cases[i].s ? key + 16 : NULL, cases[i].s_len);
        check(status == cases[i].status, cases[i].why, "init status");
        if (cases[i].status == STATUS_OK) {
            check(handle != UNWRITTEN && handle != NULL, cases[i].why, "init stores the handle");
            if (handle != UNWRITTEN && handle != NULL) lib_destroy(handle);
        } else {
            check(handle == UNWRITTEN, cases[i].why, "a refused init leaves the handle unwritten");
        }
    }
}

static void test_update_digest_destroy_statuses(void) {
    static const uint8_t key[32] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    static const uint8_t data[3] = {1, 2, 3};
    Poly1305Context *ctx = NULL;
    uint8_t before[16], now[16];
    if (lib_init(&ctx, key, 16, key + 16, 16) != STATUS_OK || ctx == NULL) {
        check(0, "statuses", "init of the test context");
        return;
    }
    check(lib_digest(ctx, before, 16) == STATUS_OK, "statuses", "digest of the empty message");

    static const struct {
        const char *why;
        int ctx, in;
        size_t len;
        int32_t status;
    } updates[] = {
        {"update: null context", 0, 1, 3, STATUS_NULL_ARGUMENT},
        {"update: null data", 1, 0, 3, STATUS_NULL_ARGUMENT},
        {"update: null data, length 0", 1, 0, 0, STATUS_NULL_ARGUMENT},
        {"update: null both, length 0", 0, 0, 0, STATUS_NULL_ARGUMENT},
        {"update: length 0 changes nothing", 1, 1, 0, STATUS_OK},
    };
    for (size_t i = 0; i < sizeof updates / sizeof updates[0]; ++i) {
        check(lib_update(updates[i].ctx ? ctx : NULL, updates[i].in ? data : NULL, updates[i].len) ==
                  updates[i].status,
              updates[i].why, "update status");
        check(lib_digest(ctx, now, 16) == STATUS_OK && memcmp(now, before, 16) == 0, updates[i].why,
              "the tag is still that of the empty message");
    }

    static const struct {
        const char *why;
        int ctx, tag;
        size_t tag_len;
        int32_t status;
    } digests[] = {
        {"digest: null context", 0, 1, 16, STATUS_NULL_ARGUMENT},
        {"digest: null context, bad length", 0, 1, 15, STATUS_NULL_ARGUMENT},
        {"digest: null tag, bad length", 1, 0, 32, STATUS_NULL_ARGUMENT},
        {"digest: tag 15", 1, 1, 15, STATUS_DIGEST_SIZE},
        {"digest: tag 17", 1, 1, 17, STATUS_DIGEST_SIZE},
        {"digest: tag 32", 1, 1, 32, STATUS_DIGEST_SIZE},
        {"digest: tag 0", 1, 1, 0, STATUS_DIGEST_SIZE},
        {"digest: tag 16", 1, 1, 16, STATUS_OK},
    };
    for (size_t i = 0; i < sizeof digests / sizeof digests[0]; ++i) {
        /* Canary bytes fill the buffer: only a successful digest may write,
         * and then only its first 16 bytes. */
        uint8_t buffer[40];
        memset(buffer, 0xee, sizeof buffer);
        check(lib_digest(digests[i].ctx ? ctx : NULL, digests[i].tag ? buffer : NULL,
                         digests[i].tag_len) == digests[i].status,
              digests[i].why, "digest status");
        const size_t written = digests[i].status == STATUS_OK ? 16 : 0;
        int canaries_intact = 1;
        for (size_t b = written; b < sizeof buffer; ++b) canaries_intact = canaries_intact && buffer[b] == 0xee;
        check(memcmp(buffer, before, written) == 0, digests[i].why, "the tag written is the right one");
        check(canaries_intact, digests[i].why, "nothing written beyond the tag, nothing at all if refused");
    }

    check(lib_destroy(NULL) == STATUS_NULL_ARGUMENT, "destroy: null context", "destroy status");
    check(lib_destroy(ctx) == STATUS_OK, "destroy: live context", "destroy status");
    for (int i = 0; i < 3; ++i) {
        check(lib_module_init() == NULL, "PyInit__poly1305", "returns null on every call");
    }
}

static void run_tests(void) {
    test_vectors();
    test_streaming();
    test_long_messages();
    test_init_statuses();
    test_update_digest_destroy_statuses();
}

/* Windows places a DLL wherever address-space randomisation or a crowded
 * process puts it. The second pass holds the first load's addresses, so the
 * loader has to put the library elsewhere and relocate it. */
static HMODULE load_relocated(const char *path, HMODULE first) {
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)first;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)((const BYTE *)first + dos->e_lfanew);
    const SIZE_T image_size = nt->OptionalHeader.SizeOfImage;
    FreeLibrary(first);
    void *held = VirtualAlloc(first, image_size, MEM_RESERVE, PAGE_NOACCESS);
    check(held == (void *)first, "relocation", "the first load's address range can be held");
    HMODULE module = load_library(path);
    check(module != NULL && module != first, "relocation", "the library loads at another address");
    return module != first ? module : NULL;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY VECTORS\n", argv[0]);
        return 2;
    }
    HMODULE module = load_library(argv[1]);
    if (module == NULL || !read_vectors(argv[2])) {
        printf("FAILED: the library or the vectors could not be loaded\n");
        return 1;
    }
    printf("loaded at %p\n", (void *)module);
    run_tests();

    pass = "relocated: ";
    module = load_relocated(argv[1], module);
    if (module != NULL) {
        printf("loaded again, relocated, at %p\n", (void *)module);
        run_tests();
    }

    printf("%s: %u vectors, %d checks, %d failed\n", failures ? "FAILED" : "passed",
           (unsigned)vector_count, checks, failures);
    return failures ? 1 : 0;
}
