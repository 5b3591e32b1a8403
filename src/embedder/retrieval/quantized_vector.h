#pragma once
// One vector in its compact in-memory form: int8 codes with a scale, or binary16 values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/quality.h"

namespace zorv::embedder::retrieval {

class QuantizedVector {
 public:
  // Encodes `values` with the rules of vector_encoding.h.
  static QuantizedVector from_f32(std::span<const float> values,
                                  protocol::VectorPrecision precision);
  // The same, with a flag choosing Fp16 (true) or Int8 (false).
  static QuantizedVector from_f32(std::span<const float> values, bool fp16) {
    return from_f32(values,
                    fp16 ? protocol::VectorPrecision::Fp16 : protocol::VectorPrecision::Int8);
  }
  static QuantizedVector from_int8(std::vector<std::int8_t> codes, float scale);
  static QuantizedVector from_f16(std::vector<std::uint16_t> halves);

  // The expanded components: code * (scale / 127), or each binary16 widened exactly.
  std::vector<float> to_f32() const;

  protocol::VectorPrecision precision() const { return precision_; }
  std::size_t size() const;
  // Int8 form only (empty otherwise).
  std::span<const std::int8_t> codes() const { return codes_; }
  float scale() const { return scale_; }
  // Fp16 form only (empty otherwise).
  std::span<const std::uint16_t> halves() const { return halves_; }

  // The stored byte string of vector_to_bytes for this content.
  std::vector<std::uint8_t> to_bytes() const;

  friend bool operator==(const QuantizedVector&, const QuantizedVector&) = default;

 private:
  protocol::VectorPrecision precision_ = protocol::VectorPrecision::Int8;
  float scale_ = 0.0f;
  std::vector<std::int8_t> codes_;
  std::vector<std::uint16_t> halves_;
};

// The score of two compact vectors: the exact int8 sum times (scale_q * scale_d) / 16129, or
// the binary16 products summed in component order from -0.0; forms that differ are expanded
// and their float dot product taken in component order. Uses the common length.
float quantized_dot(const QuantizedVector& query, const QuantizedVector& doc);

// The int8 score of an exact code sum: float(sum) * ((query_scale * doc_scale) / 16129), the
// product and the division in 32-bit float in that order (16129 = 127^2).
inline float int8_score(std::int32_t sum, float query_scale, float doc_scale) {
  return static_cast<float>(sum) * ((query_scale * doc_scale) / 16129.0f);
}

}  // namespace zorv::embedder::retrieval
