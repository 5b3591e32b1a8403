/*
 * Packs a float vector into int8 codes with one scale or into binary16 values, expands it again,
 * writes it as bytes and scores two packed vectors. precision_ decides which of the two arrays
 * holds the content: each factory sets it and fills only the matching array, and size, to_f32 and
 * to_bytes branch on it. quantized_dot works on the packed form when both vectors share a
 * precision and expands both to floats otherwise.
 */
#include "embedder/retrieval/quantized_vector.h"

#include <algorithm>
#include <cstring>

#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/vector_encoding.h"

namespace zorv::embedder::retrieval {

QuantizedVector QuantizedVector::from_f32(std::span<const float> values,
                                          protocol::VectorPrecision precision) {
  QuantizedVector v;
  v.precision_ = precision;
  if (precision == protocol::VectorPrecision::Fp16) {
    v.halves_.resize(values.size());
    f32_to_f16(values, v.halves_);
  } else {
    v.scale_ = int8_scale(values);
    v.codes_.resize(values.size());
    int8_quantize(values, v.scale_, v.codes_);
  }
  return v;
}

QuantizedVector QuantizedVector::from_int8(std::vector<std::int8_t> codes, float scale) {
  QuantizedVector v;
  v.precision_ = protocol::VectorPrecision::Int8;
  v.codes_ = std::move(codes);
  v.scale_ = scale;
  return v;
}

QuantizedVector QuantizedVector::from_f16(std::vector<std::uint16_t> halves) {
  QuantizedVector v;
  v.precision_ = protocol::VectorPrecision::Fp16;
  v.halves_ = std::move(halves);
  return v;
}

std::size_t QuantizedVector::size() const {
  return precision_ == protocol::VectorPrecision::Fp16 ? halves_.size() : codes_.size();
}

std::vector<float> QuantizedVector::to_f32() const {
  std::vector<float> out(size());
  if (precision_ == protocol::VectorPrecision::Fp16) {
    f16_to_f32(halves_, out);
  } else {
    int8_dequantize(codes_, scale_, out);
  }
  return out;
}

std::vector<std::uint8_t> QuantizedVector::to_bytes() const {
  if (precision_ == protocol::VectorPrecision::Fp16) {
    std::vector<std::uint8_t> out(halves_.size() * 2);
    // data() of an empty vector may be null, which memcpy must not be given even for a length of
    // 0.
    if (!out.empty()) std::memcpy(out.data(), halves_.data(), out.size());
    return out;
  }
  // The scale takes the first 4 bytes, so 3 codes give 7 bytes and an empty Int8 vector still
  // gives 4.
  std::vector<std::uint8_t> out(4 + codes_.size());
  std::memcpy(out.data(), &scale_, 4);
  if (!codes_.empty()) std::memcpy(out.data() + 4, codes_.data(), codes_.size());
  return out;
}

float quantized_dot(const QuantizedVector& query, const QuantizedVector& doc) {
  const std::size_t n = std::min(query.size(), doc.size());
  if (query.precision() != doc.precision()) {
    const std::vector<float> a = query.to_f32();
    const std::vector<float> b = doc.to_f32();
    // Adding to -0.0 leaves the first product as it is; from 0.0, products that are all -0.0 would
    // sum to 0.0.
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
    return sum;
  }
  if (query.precision() == protocol::VectorPrecision::Int8) {
    const std::int32_t sum =
        kernels::active_kernels().dot_i8(query.codes().data(), doc.codes().data(), n);
    return int8_score(sum, query.scale(), doc.scale());
  }
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sum = sum + f16_to_f32(query.halves()[i]) * f16_to_f32(doc.halves()[i]);
  }
  return sum;
}

}  // namespace zorv::embedder::retrieval
