// Conversions with AVX-512, bit-identical to the scalar references.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

// Converts float vectors to and from binary16 and int8 codes sixteen elements at a time, and finds
// the largest magnitude in a vector. Each function works through full 16-element chunks with
// unaligned loads and stores, then finishes the last n % 16 elements with scalar code. Where the
// vector instructions would treat NaN, ties or out-of-range values differently from the scalar
// code, extra steps restore agreement. The functions share no state and can be called in any
// order.
void f32_to_f16_avx512(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // The rounding mode is fixed in the instruction, so ties go to even whatever mode the thread
    // has set, as in the scalar code.
    const __m256i halves =
        _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), halves);
  }
  for (; i < n; ++i) out[i] = f32_to_f16_scalar(in[i]);
}

void f16_to_f32_avx512(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  const __m256i exponent_mask = _mm256_set1_epi16(0x7C00);
  for (; i + 16 <= n; i += 16) {
    const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // vcvtph2ps quiets signalling NaNs; chunks holding an infinity or NaN take the exact path.
    if (_mm256_cmpeq_epi16_mask(_mm256_and_si256(halves, exponent_mask), exponent_mask) != 0) {
      // The scalar path keeps a NaN payload as it is: 0x7C01 becomes 0x7F802000, where the
      // instruction would give 0x7FC02000. One such element sends all sixteen this way.
      for (std::size_t k = i; k < i + 16; ++k) out[k] = f16_to_f32_scalar(in[k]);
      continue;
    }
    _mm512_storeu_ps(out + i, _mm512_cvtph_ps(halves));
  }
  for (; i < n; ++i) out[i] = f16_to_f32_scalar(in[i]);
}

float max_abs_avx512(const float* in, std::size_t n) {
  // Starting from zero makes the result 0 for empty input and for input that is all NaN.
  __m512 m_f32x16 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // maxps returns its second operand when either is NaN, so NaN components are skipped.
    m_f32x16 = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(in + i)), m_f32x16);
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, m_f32x16);
  float m = 0.0f;
  for (float lane : lanes) m = lane > m ? lane : m;
  for (; i < n; ++i) {
    // -0.0 passes through with its sign, but it is not greater than m, so it cannot reach the
    // result.
    const float a = in[i] < 0.0f ? -in[i] : in[i];
    if (a > m) m = a;
  }
  return m;
}

void quantize_i8_avx512(const float* in, std::size_t n, float c, std::int8_t* out) {
  const __m512 c_f32x16 = _mm512_set1_ps(c);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 sign_mask = _mm512_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 t = _mm512_mul_ps(c_f32x16, _mm512_loadu_ps(in + i));
    // Adding 0.5 and truncating would turn 0.49999997 into 1, because the sum rounds up to 1.0.
    // Splitting off the fraction avoids that.
    const __m512 truncated = _mm512_roundscale_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // t - trunc(t) is exact; a fraction of at least one half moves one step away from zero.
    const __m512 fraction = _mm512_abs_ps(_mm512_sub_ps(t, truncated));
    // For an infinite t the fraction is NaN; the ordered compare is then false and the infinity
    // goes on to the clamp.
    const __mmask16 round_away = _mm512_cmp_ps_mask(fraction, half, _CMP_GE_OQ);
    // This is 1.0 with the sign of t, so 2.5 becomes 3 and -2.5 becomes -3.
    const __m512 away = _mm512_or_ps(_mm512_and_ps(t, sign_mask), one);
    __m512 r = _mm512_mask_add_ps(truncated, round_away, truncated, away);
    // Clamping must come before the integer conversion, which returns 0x80000000 for values out of
    // range; its low byte would be stored as code 0.
    r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)), _mm512_set1_ps(127.0f));
    // The clamp turns NaN into -127, so NaN lanes are found from t and zeroed in the conversion.
    const __mmask16 is_number = _mm512_cmp_ps_mask(t, t, _CMP_ORD_Q);
    const __m512i codes = _mm512_maskz_cvttps_epi32(is_number, r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(codes));
  }
  for (; i < n; ++i) out[i] = quantize_one_i8(in[i], c);
}

void dequantize_i8_avx512(const std::int8_t* in, std::size_t n, float d, float* out) {
  const __m512 d_f32x16 = _mm512_set1_ps(d);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m512 values = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(values, d_f32x16));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * d;
}

}  // namespace zorv::embedder::retrieval::kernels
