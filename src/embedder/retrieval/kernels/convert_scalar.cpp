// Reference conversions: binary16 both ways and the int8 quantization steps.

#include <bit>
#include <cmath>

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"

namespace zorv::embedder::retrieval::kernels {

// Converts single values and arrays between float, binary16 and int8 codes, and finds the largest
// magnitude of an array. The binary16 conversions work on bit patterns with integer arithmetic, so
// the floating-point rounding mode does not affect them. The array forms loop over the
// single-value forms, which the vector kernels also call for their tails, so a change to one of
// these changes both.
std::uint16_t f32_to_f16_scalar(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t mantissa = bits & 0x7FFFFFu;

  if (exponent == 0xFFu) {
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // The quiet bit also keeps a NaN from turning into infinity when its top ten mantissa bits are
    // zero: 0x7F800001 gives 0x7E00.
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
  }
  // Biased binary16 exponent of the value.
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  // This catches magnitudes from 65536 up; those from 65520 to below 65536 reach infinity through
  // the rounding carry at the end.
  if (half_exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (half_exponent <= 0) {
    // Subnormal result (or zero): values below 2^-25 round to zero; 2^-25 itself ties to zero.
    if (half_exponent < -10) return sign;
    // Float zeros and subnormals have already returned, so the value is normal and its implicit
    // leading bit can be restored.
    mantissa |= 0x800000u;
    // The shift lies between 14 and 24. For 2^-24 half_exponent is -9, the shift is 23 and the
    // result is 1.
    const auto shift = static_cast<std::uint32_t>(14 - half_exponent);
    std::uint32_t result = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    // Rounding up from 0x3FF gives 0x400, which is already the encoding of the smallest normal
    // value.
    if (rest > halfway || (rest == halfway && (result & 1u) != 0)) ++result;
    return static_cast<std::uint16_t>(sign | result);
  }
  // 1.00146484375 has mantissa 0x3000, giving 0x3C01 with rest 0x1000; the tie on an odd result
  // then rounds it up to 0x3C02.
  std::uint32_t result = (static_cast<std::uint32_t>(half_exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFu;
  // A carry out of the mantissa raises the exponent, and from the largest finite value gives
  // infinity, both as rounding requires.
  if (rest > 0x1000u || (rest == 0x1000u && (result & 1u) != 0)) ++result;
  return static_cast<std::uint16_t>(sign | result);
}

float f16_to_f32_scalar(std::uint16_t half) {
  const std::uint32_t sign = (std::uint32_t{half} & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0x1Fu) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // A subnormal half is normalized by shifting until bit 10 is set, lowering the exponent each
      // time. Mantissa 1 takes ten shifts, so e falls from 113 to 103, which is 2^-24.
      std::uint32_t e = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
      }
      bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

std::int8_t quantize_one_i8(float x, float c) {
  const float r = std::round(c * x);
  // NaN must be caught first: both comparisons below are false for it, and casting it to an
  // integer is undefined.
  if (std::isnan(r)) return 0;
  if (r > 127.0f) return 127;
  // The lower limit is -127, not -128, because the int8 dot kernels need codes in -127..127.
  if (r < -127.0f) return -127;
  return static_cast<std::int8_t>(r);
}

void f32_to_f16_scalar(const float* in, std::uint16_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f32_to_f16_scalar(in[i]);
}

void f16_to_f32_scalar(const std::uint16_t* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f16_to_f32_scalar(in[i]);
}

float max_abs_scalar(const float* in, std::size_t n) {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(in[i]);
    if (a > m) m = a;  // false for NaN, which therefore never counts
  }
  return m;
}

void quantize_i8_scalar(const float* in, std::size_t n, float c, std::int8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = quantize_one_i8(in[i], c);
}

void dequantize_i8_scalar(const std::int8_t* in, std::size_t n, float d, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * d;
}

}  // namespace zorv::embedder::retrieval::kernels
