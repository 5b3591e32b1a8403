#pragma once
// Helpers for building JSON values as the service writes them.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace zorv::json {

// A 32-bit float as a JSON number that prints with its shortest 32-bit round-trip form (0.1f is
// written 0.1, not 0.10000000149011612); non-finite values become null, as JSON has no NaN.
inline nlohmann::json f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// Serialises a value as `value.dump(-1, ' ', false, error_handler_t::replace)` does, byte for
// byte, without throwing on strings that are not valid UTF-8 (they are replaced); `append_dump`
// appends it to `out`. Several times faster than the library's writer on text-heavy values: runs
// of plain bytes are copied whole.
std::string dump(const nlohmann::json& value);
void append_dump(std::string& out, const nlohmann::json& value);

}  // namespace zorv::json
