// <arm_neon.h> for the tests' builds of 64-bit ARM rows on other processors
// (SIMDE_FOR_TESTS in src/rows.cmake; poly1305_core_objects THROUGH_SIMDE
// puts this directory first on such a row's include path): the Advanced SIMD
// intrinsics under their own names, from SIMDe's portable definitions
// (Debian's libsimde-dev). The row's file is compiled unchanged; no shipped
// file includes this.
#ifndef POLY1305_TESTS_SIMDE_ARM_NEON_H
#define POLY1305_TESTS_SIMDE_ARM_NEON_H

// SIMDE_NO_NATIVE: SIMDe's plain C (vector extensions and loops), not its
// x86 intrinsics, some of them MMX, which MemorySanitizer does not model
// (it reports any marked operand as used) and which say nothing of the row.
#define SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_NO_NATIVE
#include <simde/arm/neon.h>

// What SIMDe 0.7.4 lacks, from what it has: the by-element multiplies of the
// upper halves, as the lower-half ones applied to the upper half.
#ifndef vmull_high_laneq_u32
#define vmull_high_laneq_u32(a, v, lane) vmull_laneq_u32(vget_high_u32(a), (v), (lane))
#endif
#ifndef vmlal_high_laneq_u32
#define vmlal_high_laneq_u32(d, a, v, lane) vmlal_laneq_u32((d), vget_high_u32(a), (v), (lane))
#endif

#endif
