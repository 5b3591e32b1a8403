// int8 dot products with AVX-512 BW (no VNNI): the AVX2 scheme on 64-byte vectors, masked
// loads for the tail. Exact for codes in -127..127.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

// Computes int8 dot products 64 bytes at a time, for one pair of vectors or for a query against
// packed rows. Two accumulators take 128 elements per round, masked steps take the rest, and the
// sixteen int32 lanes are added at the end. The masked loads make a scalar tail loop unnecessary.
inline __m512i dot_step(__m512i acc, __m512i a, __m512i b, __m512i ones_i16) {
  const __m512i abs_a_u8 = _mm512_abs_epi8(a);
  const __mmask64 a_negative = _mm512_movepi8_mask(a);
  // AVX-512 has no byte sign instruction, so b is subtracted from zero where a is negative and
  // kept elsewhere. Where a is zero, |a| already makes the product zero.
  const __m512i b_signed_by_a_i8 = _mm512_mask_sub_epi8(b, a_negative, _mm512_setzero_si512(), b);
  const __m512i pairs_i16 = _mm512_maddubs_epi16(abs_a_u8, b_signed_by_a_i8);
  return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs_i16, ones_i16));
}

inline __mmask64 tail_mask(std::size_t count) {
  // Shifting a 64-bit value by 64 is undefined, so full vectors get their mask separately. A count
  // of 3 gives binary 111.
  return count >= 64 ? ~__mmask64{0} : ((__mmask64{1} << count) - 1);
}

}  // namespace

std::int32_t dot_i8_avx512(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const __m512i ones_i16 = _mm512_set1_epi16(1);
  __m512i acc0_i32x16 = _mm512_setzero_si512();
  __m512i acc1_i32x16 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    acc0_i32x16 =
        dot_step(acc0_i32x16, _mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), ones_i16);
    acc1_i32x16 = dot_step(acc1_i32x16, _mm512_loadu_si512(a + i + 64),
                           _mm512_loadu_si512(b + i + 64), ones_i16);
  }
  // This runs at most twice. For n = 200 the main loop takes 128, then this one takes 64 and the
  // last 8.
  for (; i < n; i += 64) {
    const __mmask64 mask = tail_mask(n - i);
    // Bytes outside the mask are not read from memory, so the load may extend past the end; they
    // become zero and add nothing.
    acc0_i32x16 = dot_step(acc0_i32x16, _mm512_maskz_loadu_epi8(mask, a + i),
                           _mm512_maskz_loadu_epi8(mask, b + i), ones_i16);
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0_i32x16, acc1_i32x16));
}

void dot_i8_rows_avx512(const std::int8_t* query, const std::int8_t* rows, std::size_t dims,
                        std::size_t count, std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_i8_avx512(query, rows + r * dims, dims);
}

}  // namespace zorv::embedder::retrieval::kernels
