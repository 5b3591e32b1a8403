#pragma once
// Reading typed parameters with the messages that callers see after "Invalid <name>: ", e.g.
// "invalid type: integer `5`, expected a string" (a missing parameter reads as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/describe.h"
#include "embedder/rpc.h"

namespace zorv::embedder::api {

using json::describe;

// A string parameter; `value` may be nullptr (not given).
inline Result<std::string> read_string(const Json* value) {
  static const Json kNull;
  const Json& v = value == nullptr ? kNull : *value;
  if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

// An array of strings; `value` may be nullptr (not given).
inline Result<std::vector<std::string>> read_string_list(const Json* value) {
  static const Json kNull;
  const Json& v = value == nullptr ? kNull : *value;
  if (!v.is_array()) return fail("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto text = read_string(&item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// A non-negative integer's low 32 bits, or nullopt when the value is not one.
inline std::optional<std::uint32_t> low_u32(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace zorv::embedder::api
