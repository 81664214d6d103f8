# The rows of the table of paths, slowest first: every arithmetic the library
# can absorb whole blocks with. This list is the only place a row is named.
# CMake compiles a row's file, with its flags, where its check compiles; the
# C++ table (paths.h, through the poly1305_rows.h written from this list for
# each build of the core) and the tests read the same rows.
#
# poly1305_row(NAME SOURCE file NEEDS feature MIN_BYTES n STRIDE blocks
#              [FLAGS flag...] [CHECK variable] [WANT option "what it builds"]
#              [VECTOR] [SIMDE_FOR_TESTS] [NOT_FOR_WINDOWS reason])
#   NEEDS      0, or the Feature (paths.h) the processor must have
#   MIN_BYTES  an update of whole blocks takes the row from this many bytes on
#              (where it starts to beat the rows before it; bench/README.md)
#   STRIDE     it absorbs whole multiples of this many blocks
#   CHECK      the variable holding a program that must compile with FLAGS
#              for the row to be built
#   WANT       an option, ON by default, that can leave the row out
#   VECTOR     a vector row: the scalar builds (POLY1305_VECTOR_ROWS OFF, the
#              no-vector preset; the benchmark's scalar copy) leave it out
#   SIMDE_FOR_TESTS  a row of 64-bit ARM's Advanced SIMD that the tests also
#              build, where it is not built, through SIMDe (tests/simde), to
#              run it natively: the suites over the rows, the fuzzer and both
#              constant-time checks (tests/CMakeLists.txt). No shipped file
#              has it there.
# Adding a row: its source file, with absorb_blocks_<name> ('-' as '_') of
# the form paths.h gives, and its line here.

set(int128_check [[
  int main() { unsigned __int128 x = 3; return static_cast<int>(x * x) != 9; }
]])
set(avx2_check [[
  #if !defined(__x86_64__)
  #error not x86-64
  #endif
  #include <immintrin.h>
  int main() { __m256i x = _mm256_set1_epi64x(3); x = _mm256_mul_epu32(x, x); return _mm256_extract_epi32(x, 0) != 9; }
]])
set(avx512ifma_check [[
  #if !defined(__x86_64__)
  #error not x86-64
  #endif
  #include <immintrin.h>
  int main() {
    __m512i x = _mm512_set1_epi64(3);
    x = _mm512_madd52lo_epu64(x, x, x);
    x = _mm512_madd52hi_epu64(x, x, x);
    return _mm512_reduce_add_epi64(x) != 8 * 12;
  }
]])

set(neon_check [[
  #if !defined(__aarch64__) || !defined(__ARM_NEON) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  #error not little-endian 64-bit ARM with Advanced SIMD
  #endif
  #include <arm_neon.h>
  int main() {
    uint64x2_t x = vmlal_laneq_u32(vdupq_n_u64(1), vdup_n_u32(3), vdupq_n_u32(3), 1);
    return static_cast<int>(vgetq_lane_u64(x, 0)) != 10;
  }
]])

# GCC does not schedule before register allocation on x86 unless asked; for
# the AVX2 file's long runs of independent multiplications, asking pays
# (bench/README.md). Clang always does.
set(avx2_flags -mavx2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND avx2_flags -fschedule-insns -fsched-pressure)
endif()
if(WIN32)
  # The Windows x64 ABI aligns the stack to 16 bytes only, and GCC does not
  # realign it for 32-byte spills: let the assembler make them unaligned.
  list(APPEND avx2_flags -Wa,-muse-unaligned-vector-move)
endif()

# Five 32-bit limbs: the reference, on every target.
poly1305_row(portable SOURCE poly1305.cpp NEEDS 0 MIN_BYTES 16 STRIDE 1)
# Three 64-bit limbs, one block per step: needs 64 x 64 -> 128-bit products.
poly1305_row(64bit SOURCE poly1305_64bit.cpp NEEDS 0 MIN_BYTES 16 STRIDE 1 CHECK int128_check)
# The same limbs, four blocks per step with r^2..r^4 computed per call
# (Horner with powers, one reduction per four blocks).
poly1305_row(64bit-x4 SOURCE poly1305_64bit_x4.cpp NEEDS 0 MIN_BYTES 1024 STRIDE 4 CHECK int128_check)
# Four blocks in the four lanes of AVX2 registers.
poly1305_row(avx2 SOURCE poly1305_avx2.cpp FLAGS ${avx2_flags} NEEDS kFeatureAvx2 MIN_BYTES 384 STRIDE 4 VECTOR
  CHECK avx2_check WANT POLY1305_WANT_AVX2 "the AVX2 row (x86-64)")
# Eight blocks in the eight lanes of ZMM registers on the 52-bit multipliers.
poly1305_row(avx512ifma SOURCE poly1305_avx512ifma.cpp FLAGS -mavx512f -mavx512vl -mavx512ifma
  NEEDS kFeatureAvx512Ifma MIN_BYTES 128 STRIDE 8 VECTOR
  CHECK avx512ifma_check WANT POLY1305_WANT_AVX512IFMA "the AVX-512 IFMA row (x86-64)"
  # No test here can execute a Windows build of it (the only AVX-512
  # processor at hand is Bochs, and Wine cannot run under it), and the
  # library ships no path that no test has run. It would also need the AVX2
  # file's unaligned spills (ZMM spills want 64-byte alignment).
  NOT_FOR_WINDOWS "no test can run it there")
# Four blocks in the four 32-bit lanes of Advanced SIMD registers, part of
# every 64-bit ARM processor: no question. Elsewhere the tests run it
# through SIMDe.
poly1305_row(neon SOURCE poly1305_neon.cpp NEEDS 0 MIN_BYTES 512 STRIDE 4 VECTOR CHECK neon_check SIMDE_FOR_TESTS)
