/*
 * A C program as a user of the installed package writes it: it includes
 * <poly1305.h>, links -lpoly1305 (poly1305::poly1305, or pkg-config), tags
 * the sample of RFC 8439 section 2.5.2, in one piece and in two, and compares
 * with the RFC's tag. Prints the tag; exits 0 when both match. With the
 * argument --library-file it then prints, on Linux, which file of the
 * library the loader mapped (from /proc/self/maps), as a second line.
 * Built with POLY1305_CONSUMER_AVX512IFMA, it links the avx512ifma build
 * (poly1305::avx512ifma, or pkg-config poly1305-avx512ifma) and first calls
 * that build's start-up check: where it says no, it prints why and exits 77
 * before any call into the library.
 */
#include <poly1305.h>
#ifdef POLY1305_CONSUMER_AVX512IFMA
#include <poly1305_avx512ifma.h>
#endif

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The path of the mapped file whose name begins with libpoly1305 (.so or
 * -avx512ifma.so), as the loader resolved it (the file itself, not a link);
 * 0 when one was printed. */
static int print_library_file(void) {
#if defined(__linux__)
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    if (maps == NULL) return 1;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        /* address perms offset device inode path; the path may hold spaces */
        int at = 0;
        if (sscanf(line, "%*s %*s %*s %*s %*s %n", &at) != 0 || at == 0 || line[at] != '/') continue;
        char *path = line + at;
        path[strcspn(path, "\n")] = '\0';
        const char *name = strrchr(path, '/') + 1;
        if (strncmp(name, "libpoly1305", 11) == 0) {
            printf("%s\n", path);
            found = 1;
        }
    }
    fclose(maps);
    return !found;
#else
    return 1;
#endif
}

static const uint8_t key[32] = {
    0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33, 0x7f, 0x44, 0x52, 0xfe, 0x42, 0xd5, 0x06, 0xa8,
    0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d, 0xb2, 0xfd, 0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b,
};
static const char message[] = "Cryptographic Forum Research Group";
static const uint8_t expected[16] = {
    0xa8, 0x06, 0x1d, 0xc1, 0x30, 0x51, 0x36, 0xc6, 0xc2, 0x2b, 0x8b, 0xaf, 0x0c, 0x01, 0x27, 0xa9,
};

/* The tag of the message fed in two pieces, cut at `cut`; 0 on success. */
static int tag_in_two(size_t cut, uint8_t tag[16]) {
    const uint8_t *bytes = (const uint8_t *)message;
    size_t length = sizeof message - 1;
    Poly1305Context *ctx = NULL;
    if (poly1305_init(&ctx, key, 16, key + 16, 16) != STATUS_OK) return 1;
    int failed = poly1305_update(ctx, bytes, cut) != STATUS_OK ||
                 poly1305_update(ctx, bytes + cut, length - cut) != STATUS_OK ||
                 poly1305_digest(ctx, tag, 16) != STATUS_OK;
    return poly1305_destroy(ctx) != STATUS_OK || failed;
}

int main(int argc, char **argv) {
    static const size_t cuts[] = {0, 17, sizeof message - 1};
    int status = 0;
#ifdef POLY1305_CONSUMER_AVX512IFMA
    if (!poly1305_avx512ifma_usable()) {
        printf("SKIPPED: this processor or system cannot run the avx512ifma build\n");
        return 77;
    }
#endif
    for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; i++) {
        uint8_t tag[16] = {0};
        if (tag_in_two(cuts[i], tag) != 0 || memcmp(tag, expected, sizeof tag) != 0) {
            printf("cut at %u: wrong tag or status\n", (unsigned)cuts[i]);
            status = 1;
        }
        if (i == 0) {
            for (size_t j = 0; j < sizeof tag; j++) printf("%02x", tag[j]);
            printf("\n");
        }
    }
    if (argc == 2 && strcmp(argv[1], "--library-file") == 0 && print_library_file() != 0) {
        printf("no mapped libpoly1305 file found\n");
        status = 1;
    }
    return status;
}
