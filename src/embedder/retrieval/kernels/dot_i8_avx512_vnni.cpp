// int8 dot products with AVX-512 VNNI. vpdpbusd multiplies unsigned by signed bytes, so one
// operand is flipped (x ^ 0x80 is x + 128 as an unsigned byte) and 128 * (sum of the other
// operand) is subtracted afterwards: sum((a + 128) * b) = sum(a * b) + 128 * sum(b). Exact.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/row_prefetch.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

inline __mmask64 tail_mask(std::size_t count) {
  return count >= 64 ? ~__mmask64{0} : ((__mmask64{1} << count) - 1);
}

// sum((a[i] + 128) * b[i]); masked-off bytes load as zero in both operands and add nothing.
inline std::int32_t dot_flipped(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const __m512i flip_u8 = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc0_i32x16 = _mm512_setzero_si512();
  __m512i acc1_i32x16 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    acc0_i32x16 =
        _mm512_dpbusd_epi32(acc0_i32x16, _mm512_xor_si512(_mm512_loadu_si512(a + i), flip_u8),
                            _mm512_loadu_si512(b + i));
    acc1_i32x16 =
        _mm512_dpbusd_epi32(acc1_i32x16, _mm512_xor_si512(_mm512_loadu_si512(a + i + 64), flip_u8),
                            _mm512_loadu_si512(b + i + 64));
  }
  for (; i < n; i += 64) {
    const __mmask64 mask = tail_mask(n - i);
    acc0_i32x16 = _mm512_dpbusd_epi32(
        acc0_i32x16, _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, a + i), flip_u8),
        _mm512_maskz_loadu_epi8(mask, b + i));
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0_i32x16, acc1_i32x16));
}

inline std::int32_t sum_i8(const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += b[i];
  return sum;
}

}  // namespace

std::int32_t dot_i8_avx512_vnni(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  return dot_flipped(a, b, n) - 128 * sum_i8(b, n);
}

void dot_i8_rows_avx512_vnni(const std::int8_t* query, const std::int8_t* rows, std::size_t dims,
                             std::size_t count, std::int32_t* out) {
  const std::int32_t bias = 128 * sum_i8(query, dims);
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* row = rows + r * dims;
    prefetch_row_ahead(row, dims);
    out[r] = dot_flipped(row, query, dims) - bias;
  }
}

}  // namespace zorv::embedder::retrieval::kernels
