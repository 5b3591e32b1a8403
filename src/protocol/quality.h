#pragma once
// Quality levels: a small number per namespace that fixes the embedding model, the vector length
// and the compact form in which vectors are stored.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace zorv::protocol {

using QualityLevel = std::uint8_t;

enum class VectorPrecision : std::uint8_t { Int8, Fp16 };

// 1 "Fast", 2 "Balanced", 3 "Quality"; every other value reads as the row of 4 "Best".
constexpr std::size_t quality_index(QualityLevel q) {
  return (q >= 1 && q <= 3) ? q - 1 : 3;
}

constexpr std::string_view quality_name(QualityLevel q) {
  constexpr std::string_view names[] = {"Fast", "Balanced", "Quality", "Best"};
  return names[quality_index(q)];
}

// 384 components for levels 1 and 2, 768 for every other value.
constexpr std::size_t quality_dimensions(QualityLevel q) {
  return (q == 1 || q == 2) ? 384 : 768;
}

// Int8 exactly for levels 1 and 3, Fp16 for every other value.
constexpr VectorPrecision quality_precision(QualityLevel q) {
  return (q == 1 || q == 3) ? VectorPrecision::Int8 : VectorPrecision::Fp16;
}

constexpr std::size_t bytes_per_value(QualityLevel q) {
  return quality_precision(q) == VectorPrecision::Int8 ? 1 : 2;
}

// Accepts a level that a caller passed as JSON: a non-negative integer's low 8 bits, 0 read as 1
// and anything above 4 as 4; a missing value, negative number, fraction or non-number gives 1.
QualityLevel accept_quality(const nlohmann::json* value);

}  // namespace zorv::protocol
