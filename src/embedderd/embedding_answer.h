#pragma once
// The entries of an "embed" answer. Int8 quality levels (1 and 3) answer
//   {"precision":"int8","scale":S,"values":[v0,v1,...]}
// with integers v_i = round(x_i * 127 / S) in -127..127 and S the largest absolute component, so
// that a reader recovers x_i ~ v_i * (S / 127); the other levels answer
//   {"precision":"fp32","values":[x0,x1,...]}
// with every component in shortest round-trip form. Members are in byte order of their names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/quality.h"

namespace zorv::embedderd {

enum class WirePrecision : std::uint8_t { Int8, Fp32 };

WirePrecision wire_precision(protocol::QualityLevel quality);
std::string_view precision_name(WirePrecision precision);

// Quantises `values` into `codes` (same size) and returns the scale: the largest absolute value,
// or 0 for an all-zero vector (whose codes are then all 0).
float quantize_int8(std::span<const float> values, std::span<std::int8_t> codes);

// Appends one entry object for `values` to `out`.
void append_embedding_entry(std::string& out, std::span<const float> values,
                            WirePrecision precision);

// A generous upper bound of the bytes one entry of `dims` components takes, for reserving.
std::size_t entry_size_hint(std::size_t dims, WirePrecision precision);

}  // namespace zorv::embedderd
