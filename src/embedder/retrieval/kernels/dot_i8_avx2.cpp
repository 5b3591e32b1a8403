// int8 dot products with AVX2: |a| (unsigned) times b with a's sign, multiplied and added in
// pairs to int16 (at most 2 * 127 * 127 = 32,258, so never saturated), then widened to int32.
// Exact for codes in -127..127.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/row_prefetch.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

// Computes int8 dot products 32 bytes at a time, for one pair of vectors or for a query against
// consecutive rows. Each step adds its products to eight int32 lanes; the lanes are summed at the
// end and a scalar loop adds the last n % 32 products. Integer addition is exact, so the split
// into lanes does not change the result.
inline __m256i dot_step(__m256i acc, __m256i a, __m256i b, __m256i ones_i16) {
  const __m256i abs_a_u8 = _mm256_sign_epi8(a, a);
  // Moving the sign of a onto b keeps the product: a = -3, b = 5 becomes 3 * -5 = -15. A code of
  // -128 in b would wrap when negated.
  const __m256i b_signed_by_a_i8 = _mm256_sign_epi8(b, a);
  const __m256i pairs_i16 = _mm256_maddubs_epi16(abs_a_u8, b_signed_by_a_i8);
  return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs_i16, ones_i16));
}

inline std::int32_t hsum_i32(__m256i v) {
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  // 0x4E swaps the two 64-bit halves and 0xB1 swaps neighbouring lanes, so four lanes fold to two
  // and then to one.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

inline __m256i load(const std::int8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const __m256i ones_i16 = _mm256_set1_epi16(1);
  __m256i acc0_i32x8 = _mm256_setzero_si256();
  __m256i acc1_i32x8 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0_i32x8 = dot_step(acc0_i32x8, load(a + i), load(b + i), ones_i16);
    // A second accumulator keeps this step from waiting for the addition of the first.
    acc1_i32x8 = dot_step(acc1_i32x8, load(a + i + 32), load(b + i + 32), ones_i16);
  }
  // Fewer than 64 elements remain, so one more full vector is the most that can follow.
  if (i + 32 <= n) {
    acc0_i32x8 = dot_step(acc0_i32x8, load(a + i), load(b + i), ones_i16);
    i += 32;
  }
  std::int32_t sum = hsum_i32(_mm256_add_epi32(acc0_i32x8, acc1_i32x8));
  for (; i < n; ++i) sum += std::int32_t{a[i]} * std::int32_t{b[i]};
  return sum;
}

void dot_i8_rows_avx2(const std::int8_t* query, const std::int8_t* rows, std::size_t dims,
                      std::size_t count, std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) {
    // Rows are packed without padding, so the stride is exactly dims.
    const std::int8_t* row = rows + r * dims;
    prefetch_row_ahead(row, dims);
    out[r] = dot_i8_avx2(query, row, dims);
  }
}

}  // namespace zorv::embedder::retrieval::kernels
