// Conversions with AVX2 + F16C, bit-identical to the scalar references.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

// c * x rounded half away from zero, clamped to -127..127, NaN -> 0, as int32 lanes.
inline __m256i quantize8(__m256 x, __m256 c) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  const __m256 t = _mm256_mul_ps(c, x);
  const __m256 truncated = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // t - trunc(t) is exact; a fraction of at least one half moves one step away from zero.
  const __m256 fraction = _mm256_andnot_ps(sign_mask, _mm256_sub_ps(t, truncated));
  const __m256 away = _mm256_or_ps(_mm256_and_ps(t, sign_mask), _mm256_set1_ps(1.0f));
  const __m256 step =
      _mm256_and_ps(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ), away);
  __m256 r = _mm256_add_ps(truncated, step);
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  const __m256 is_nan = _mm256_cmp_ps(t, t, _CMP_UNORD_Q);
  r = _mm256_andnot_ps(is_nan, r);
  return _mm256_cvttps_epi32(r);
}

}  // namespace

void f32_to_f16_avx2(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i halves =
        _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), halves);
  }
  for (; i < n; ++i) out[i] = f32_to_f16_scalar(in[i]);
}

void f16_to_f32_avx2(const std::uint16_t* in, float* out, std::size_t n) {
  const __m128i exponent_mask = _mm_set1_epi16(0x7C00);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // vcvtph2ps quiets signalling NaNs; chunks holding an infinity or NaN take the exact path.
    const __m128i special = _mm_cmpeq_epi16(_mm_and_si128(halves, exponent_mask), exponent_mask);
    if (_mm_movemask_epi8(special) != 0) {
      for (std::size_t k = i; k < i + 8; ++k) out[k] = f16_to_f32_scalar(in[k]);
      continue;
    }
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
  }
  for (; i < n; ++i) out[i] = f16_to_f32_scalar(in[i]);
}

float max_abs_avx2(const float* in, std::size_t n) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  __m256 m_f32x8 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // maxps returns its second operand when either is NaN, so NaN components are skipped.
    m_f32x8 = _mm256_max_ps(_mm256_andnot_ps(sign_mask, _mm256_loadu_ps(in + i)), m_f32x8);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m_f32x8);
  float m = 0.0f;
  for (float lane : lanes) m = lane > m ? lane : m;
  for (; i < n; ++i) {
    const float a = in[i] < 0.0f ? -in[i] : in[i];
    if (a > m) m = a;
  }
  return m;
}

void quantize_i8_avx2(const float* in, std::size_t n, float c, std::int8_t* out) {
  const __m256 c_f32x8 = _mm256_set1_ps(c);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = quantize8(_mm256_loadu_ps(in + i), c_f32x8);
    const __m256i b = quantize8(_mm256_loadu_ps(in + i + 8), c_f32x8);
    const __m256i cc = quantize8(_mm256_loadu_ps(in + i + 16), c_f32x8);
    const __m256i d = quantize8(_mm256_loadu_ps(in + i + 24), c_f32x8);
    // Packing works per 128-bit lane; the permutation restores component order.
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(cc, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permutevar8x32_epi32(packed, order));
  }
  for (; i < n; ++i) out[i] = quantize_one_i8(in[i], c);
}

void dequantize_i8_avx2(const std::int8_t* in, std::size_t n, float d, float* out) {
  const __m256 d_f32x8 = _mm256_set1_ps(d);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(codes));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(values, d_f32x8));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * d;
}

}  // namespace zorv::embedder::retrieval::kernels
