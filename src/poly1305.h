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

/* On Windows, <windows.h> (winnt.h) defines STATUS_NO_MEMORY as a macro of
 * its own (0xC0000017): a C or C++ host that needs both headers includes this
 * one first and compares against the value 2 after including <windows.h>. */
enum {
    STATUS_OK = 0,            /* the operation was carried out */
    STATUS_NULL_ARGUMENT = 1, /* a required pointer argument is null */
    STATUS_NO_MEMORY = 2,     /* allocating the context failed */
    STATUS_KEY_SIZE = 6,      /* a key half is not 16 bytes long */
    STATUS_DIGEST_SIZE = 9    /* the tag buffer's length is not 16 */
};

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

#ifdef __cplusplus
}
#endif

#endif
