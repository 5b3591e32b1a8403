/*
 * Converts float vectors to the stored int8 or binary16 byte strings and back. The bulk
 * conversions fetch the active kernel table on each call, so the level in force at that moment
 * does the work, while the single-value forms use the scalar code directly. Encoding to int8 runs
 * in two steps, since the scale must be known before a component can be coded. Decoding takes the
 * vector's length from the byte count alone, as neither form stores it.
 */
#include "embedder/retrieval/vector_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "embedder/retrieval/kernels/kernel_table.h"

namespace zorv::embedder::retrieval {

namespace {

// The scale and the halves are copied with memcpy and no byte swap, so another byte order would
// change the stored form.
static_assert(std::endian::native == std::endian::little,
              "the stored byte strings are little-endian and copied as such");

std::vector<float> decode_fp16(const std::uint8_t* data, std::size_t size) {
  // Integer division drops an odd last byte: 5 bytes give 2 components.
  const std::size_t count = size / 2;
  std::vector<std::uint16_t> halves(count);
  // The copy gives the kernel properly aligned halves wherever the bytes start. An empty input may
  // have a null pointer, which memcpy must not get even for 0 bytes.
  if (count > 0) std::memcpy(halves.data(), data, count * 2);
  std::vector<float> out(count);
  f16_to_f32(halves, out);
  return out;
}

std::vector<float> decode_int8(const std::uint8_t* data, std::size_t size) {
  // Without this check size - 4 would wrap around to a huge length.
  if (size < 4) return {};
  float scale = 0.0f;
  std::memcpy(&scale, data, 4);
  std::vector<float> out(size - 4);
  int8_dequantize({reinterpret_cast<const std::int8_t*>(data + 4), size - 4}, scale, out);
  return out;
}

}  // namespace

std::uint16_t f32_to_f16(float value) {
  return kernels::f32_to_f16_scalar(value);
}

float f16_to_f32(std::uint16_t half) {
  return kernels::f16_to_f32_scalar(half);
}

void f32_to_f16(std::span<const float> in, std::span<std::uint16_t> out) {
  kernels::active_kernels().f32_to_f16(in.data(), out.data(), std::min(in.size(), out.size()));
}

void f16_to_f32(std::span<const std::uint16_t> in, std::span<float> out) {
  kernels::active_kernels().f16_to_f32(in.data(), out.data(), std::min(in.size(), out.size()));
}

float int8_scale(std::span<const float> values) {
  const float m = kernels::active_kernels().max_abs(values.data(), values.size());
  // Written so that a NaN maximum also falls back to the minimum. The result is above zero, so the
  // division in int8_quantize is defined.
  return m > kMinInt8Scale ? m : kMinInt8Scale;
}

void int8_quantize(std::span<const float> values, float scale, std::span<std::int8_t> out) {
  // One factor serves all components: scale 0.5 gives 254, so -0.25 becomes -63.5 and is coded
  // -64. An infinite scale gives 0.
  const float c = 127.0f / scale;
  kernels::active_kernels().quantize_i8(values.data(), std::min(values.size(), out.size()), c,
                                        out.data());
}

void int8_dequantize(std::span<const std::int8_t> codes, float scale, std::span<float> out) {
  const float d = scale / 127.0f;
  kernels::active_kernels().dequantize_i8(codes.data(), std::min(codes.size(), out.size()), d,
                                          out.data());
}

std::vector<std::uint8_t> vector_to_bytes(protocol::VectorPrecision precision,
                                          std::span<const float> vector) {
  if (precision == protocol::VectorPrecision::Fp16) {
    std::vector<std::uint16_t> halves(vector.size());
    f32_to_f16(vector, halves);
    std::vector<std::uint8_t> out(vector.size() * 2);
    if (!halves.empty()) std::memcpy(out.data(), halves.data(), out.size());
    return out;
  }
  const float scale = int8_scale(vector);
  // Three components take 4 + 3 = 7 bytes here, against 6 as Fp16.
  std::vector<std::uint8_t> out(4 + vector.size());
  std::memcpy(out.data(), &scale, 4);
  int8_quantize(vector, scale, {reinterpret_cast<std::int8_t*>(out.data() + 4), vector.size()});
  return out;
}

std::vector<float> bytes_to_vector(protocol::VectorPrecision precision,
                                   std::span<const std::uint8_t> bytes) {
  return precision == protocol::VectorPrecision::Fp16 ? decode_fp16(bytes.data(), bytes.size())
                                                      : decode_int8(bytes.data(), bytes.size());
}

std::vector<float> bytes_to_vector(protocol::VectorPrecision precision, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return precision == protocol::VectorPrecision::Fp16 ? decode_fp16(data, bytes.size())
                                                      : decode_int8(data, bytes.size());
}

}  // namespace zorv::embedder::retrieval
