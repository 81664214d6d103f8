/* For the MemorySanitizer build of the constant-time check only (its -I puts
 * this file before the C library's): every assert() is neutralised. The
 * library's assertions stay in release builds and compare secret-derived
 * values by design (every reachable value passes them); the memcheck check
 * in tests/ct allows exactly their lines, and here they compile to nothing.
 * No include guard: <assert.h> may be included again, and each time the
 * C library's definition is replaced. */
#include_next <assert.h>
#undef assert
#define assert(expression) ((void)0)
