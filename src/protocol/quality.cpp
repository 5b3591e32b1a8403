/*
 * Reduces any JSON value a caller sends to a level from 1 to 4, without ever reporting an error.
 */
#include "protocol/quality.h"

#include <nlohmann/json.hpp>

namespace zorv::protocol {

QualityLevel accept_quality(const nlohmann::json* value) {
  if (value == nullptr) return 1;
  std::uint64_t raw = 0;
  // Tested first because is_number_integer also holds for unsigned numbers, and values above the
  // int64 maximum must not pass through the signed branch.
  if (value->is_number_unsigned()) {
    raw = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v < 0) return 1;
    raw = static_cast<std::uint64_t>(v);
  } else {
    return 1;
  }
  // The cut to 8 bits comes before the range checks: 260 becomes 4, while 256 becomes 0 and so 1.
  auto low = static_cast<QualityLevel>(raw & 0xFF);
  if (low == 0) return 1;
  return low > 4 ? 4 : low;
}

}  // namespace zorv::protocol
