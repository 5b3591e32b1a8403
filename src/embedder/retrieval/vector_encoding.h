#pragma once
// The compact forms in which a namespace keeps its vectors, and the byte strings stored for them.
//
// Int8: a scale (the largest absolute component, at least 1e-10) and one code in -127..127 per
// component; code = round(x * (127 / scale)), halves away from zero, NaN giving 0.
// Fp16: one IEEE 754 binary16 value per component, rounded to nearest with ties to even.
//
// Every function here gives bit-identical results on every processor: the vectorised paths
// chosen at run time compute exactly what the scalar rules compute.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/quality.h"

namespace zorv::embedder::retrieval {

// The smallest scale an int8 vector gets (bits 0x2EDBE6FF), so that an all-zero vector encodes.
inline constexpr float kMinInt8Scale = 1e-10f;

// ---- binary16 ------------------------------------------------------------------------------

// One float to binary16: round to nearest, ties to even; too large -> +-infinity; NaN -> quiet
// NaN keeping the top ten mantissa bits; below the subnormal range -> signed zero.
std::uint16_t f32_to_f16(float value);
// One binary16 widened exactly to float (subnormals, infinities and NaN payloads included).
float f16_to_f32(std::uint16_t half);

// Bulk forms. REQUIRES: out.size() >= in.size().
void f32_to_f16(std::span<const float> in, std::span<std::uint16_t> out);
void f16_to_f32(std::span<const std::uint16_t> in, std::span<float> out);

// ---- int8 ----------------------------------------------------------------------------------

// max(largest |x| ignoring NaN, 1e-10).
float int8_scale(std::span<const float> values);
// Codes of `values` for `scale`. REQUIRES: out.size() >= values.size().
void int8_quantize(std::span<const float> values, float scale, std::span<std::int8_t> out);
// code * (scale / 127) per code. REQUIRES: out.size() >= codes.size().
void int8_dequantize(std::span<const std::int8_t> codes, float scale, std::span<float> out);

// ---- stored byte strings ---------------------------------------------------------------------

// Fp16: 2 bytes per component, little-endian, no header.
// Int8: the scale as a little-endian float, then one signed byte per component.
// Never fails; an empty vector gives 0 bytes (Fp16) or just the scale 1e-10 (Int8).
std::vector<std::uint8_t> vector_to_bytes(protocol::VectorPrecision precision,
                                          std::span<const float> vector);

// The inverse of `vector_to_bytes`. Never fails: an odd trailing byte of an Fp16 string is
// ignored, and an Int8 string shorter than 4 bytes gives the empty vector.
std::vector<float> bytes_to_vector(protocol::VectorPrecision precision,
                                   std::span<const std::uint8_t> bytes);
// The same for bytes held in a string (as a table store may return them).
std::vector<float> bytes_to_vector(protocol::VectorPrecision precision, std::string_view bytes);

}  // namespace zorv::embedder::retrieval
