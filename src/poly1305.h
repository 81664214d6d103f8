/*
 * Poly1305 one-time authenticator (RFC 8439, section 2.5) behind a plain C ABI.
 *
 * A key is 32 bytes used for one message only: its first 16 bytes are r, its
 * last 16 bytes are s. Feed the message in any number of pieces, ask for the
 * 16-byte tag at any point. Every function returns one of the status codes
 * below; a refused call changes nothing. Calls on one context must not
 * overlap; distinct contexts may be used from different threads at once.
 */
#ifndef POLY1305_H
#define POLY1305_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(POLY1305_BUILDING)
#define POLY1305_API __declspec(dllexport)
#elif defined(__GNUC__)
#define POLY1305_API __attribute__((visibility("default")))
#else
#define POLY1305_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Poly1305Context Poly1305Context;

/* The statuses. Each has a prefixed name, POLY1305_STATUS_..., and the
 * unprefixed one, STATUS_...; the two are the same value. On Windows,
 * <windows.h> (winnt.h) defines STATUS_NO_MEMORY as a macro of its own (an
 * NTSTATUS, 0xC0000017): where a macro of an unprefixed name is already
 * defined when this header is included, that name is left to it, so with
 * <windows.h> included first STATUS_NO_MEMORY is Windows' value, and with
 * this header first Windows' macro replaces the name from there on. Either
 * way a program that includes both compiles; it compares with
 * POLY1305_STATUS_NO_MEMORY (or 2). */
enum {
    POLY1305_STATUS_OK = 0,            /* the operation was carried out */
    POLY1305_STATUS_NULL_ARGUMENT = 1, /* a required pointer argument is null */
    POLY1305_STATUS_NO_MEMORY = 2,     /* allocating the context failed */
    POLY1305_STATUS_KEY_SIZE = 6,      /* a key half is not 16 bytes long */
    POLY1305_STATUS_DIGEST_SIZE = 9    /* the tag buffer's length is not 16 */
};
#ifndef STATUS_OK
enum { STATUS_OK = POLY1305_STATUS_OK };
#endif
#ifndef STATUS_NULL_ARGUMENT
enum { STATUS_NULL_ARGUMENT = POLY1305_STATUS_NULL_ARGUMENT };
#endif
#ifndef STATUS_NO_MEMORY
enum { STATUS_NO_MEMORY = POLY1305_STATUS_NO_MEMORY };
#endif
#ifndef STATUS_KEY_SIZE
enum { STATUS_KEY_SIZE = POLY1305_STATUS_KEY_SIZE };
#endif
#ifndef STATUS_DIGEST_SIZE
enum { STATUS_DIGEST_SIZE = POLY1305_STATUS_DIGEST_SIZE };
#endif

/* Creates a context for the key r || s and stores it in *out.
 * Checks: out, r or s null -> 1; r_len != 16 -> 6; s_len != r_len -> 6
 * (*out is not written on these). Allocation fails -> *out = NULL, 2.
 * Otherwise 0, with *out the new context. */
POLY1305_API int32_t poly1305_init(Poly1305Context **out,
                                   const uint8_t *r, size_t r_len,
                                   const uint8_t *s, size_t s_len);

/* Absorbs len message bytes. Checks: ctx or in null -> 1 (even for len 0).
 * Otherwise 0; len 0 changes nothing. */
POLY1305_API int32_t poly1305_update(Poly1305Context *ctx,
                                     const uint8_t *in, size_t len);

/* Writes the tag of every byte given so far to tag[0..15]; ctx is only read,
 * so digests can be repeated and updates can go on. Checks: ctx or tag
 * null -> 1; tag_len != 16 -> 9, tag untouched. Otherwise 0. */
POLY1305_API int32_t poly1305_digest(const Poly1305Context *ctx,
                                     uint8_t *tag, size_t tag_len);

/* Releases the context; the handle is dead afterwards.
 * Checks: ctx null -> 1. Otherwise 0. */
POLY1305_API int32_t poly1305_destroy(Poly1305Context *ctx);

/* The host's module-initialisation entry point for `_poly1305`: returns NULL
 * and does nothing else. The library is loaded as a plain shared library. */
POLY1305_API void *PyInit__poly1305(void);

/* The helpers below are static inline: each program that uses them compiles
 * its own copy from this header, and the library exports only the five
 * functions above. */

/* The tag of one whole message in one call: poly1305_init with the key's
 * halves (key[0..15] is r, key[16..31] is s), poly1305_update with the
 * message, poly1305_digest into tag[0..tag_len-1], poly1305_destroy. Returns
 * the status of the first of these that fails, else destroy's (0): key
 * null -> 1; key_len != 32 -> 6; no memory -> 2; in null -> 1 (even for
 * len 0); tag null -> 1; tag_len != 16 -> 9, tag untouched. The context is
 * destroyed whenever init made one, whatever update or digest return. */
static inline int32_t poly1305_tag(const uint8_t *key, size_t key_len, const uint8_t *in, size_t len,
                                   uint8_t *tag, size_t tag_len) {
    /* A key of the wrong length gives init halves of length 0: it refuses
     * them (6) after its null checks, and key + 0 points into the key. */
    const size_t half = key_len == 32 ? 16 : 0;
    Poly1305Context *ctx = NULL;
    int32_t status = poly1305_init(&ctx, key, half, key == NULL ? NULL : key + half, half);
    if (status != POLY1305_STATUS_OK) return status;
    status = poly1305_update(ctx, in, len);
    if (status == POLY1305_STATUS_OK) status = poly1305_digest(ctx, tag, tag_len);
    {
        const int32_t destroyed = poly1305_destroy(ctx);
        return status != POLY1305_STATUS_OK ? status : destroyed;
    }
}

/* 1 when the 16-byte tags a and b are equal, else 0, in time that depends on
 * neither: every byte pair is compared, the differences gathered with OR
 * and no branch or early exit. A comparison that stopped at the first
 * difference (memcmp) would take longer the more leading bytes of a forged
 * tag are right, and so let a forger find a valid tag a byte at a time by
 * timing the check. */
static inline int poly1305_tags_equal(const uint8_t a[16], const uint8_t b[16]) {
    uint32_t difference = 0; /* the OR of every a[i] ^ b[i]: 0 ... 255 */
    size_t i;
    for (i = 0; i < 16; i++) difference |= (uint32_t)(a[i] ^ b[i]);
    /* difference - 1 wraps to 2^32 - 1 only for 0, and is below 255
     * otherwise: bit 8 of it is set exactly when the tags are equal. */
    return (int)((difference - 1) >> 8 & 1);
}

#ifdef __cplusplus
}
#endif

#endif
