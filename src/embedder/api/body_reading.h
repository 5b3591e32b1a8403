#pragma once
// Pieces of the readers that take a request straight from its HTTP body with simdjson On-Demand
// instead of a JSON tree (vectors_body, plain_call). Each returns false for anything it does not
// accept; the body then takes the general path, whose answers are the service's answers.
// Include only from those readers' sources: it brings in simdjson.

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/json/number.h"
#include "embedder/rpc.h"

namespace zorv::embedder::api::body_reading {

namespace od = simdjson::ondemand;

inline std::string_view trim_end(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

inline bool is_null(od::value& value) {
  return trim_end(value.raw_json_token()) == "null";
}

inline bool read_string(od::value& value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  out.assign(text);
  return true;
}

// An id the envelope echoes: a string, an integer, a finite number or null, as the JSON library
// reads it.
inline bool read_id(od::value& value, Json& out) {
  if (is_null(value)) {
    out = nullptr;
    return true;
  }
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::string) {
    std::string text;
    if (!read_string(value, text)) return false;
    out = std::move(text);
    return true;
  }
  const auto number = json::read_number(value.raw_json_token());
  if (!number) return false;
  switch (number->kind) {
    case json::Number::Kind::Unsigned:
      out = number->unsigned_value;
      break;
    case json::Number::Kind::Signed:
      out = number->signed_value;
      break;
    case json::Number::Kind::Float:
      out = number->value;
      break;
  }
  return true;
}

// Whether nothing but white space follows the root value: the location past the last token is
// out of bounds.
inline bool at_end(od::document& doc) {
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// A body in a string whose capacity leaves simdjson its padding (which may grow it).
inline simdjson::padded_string_view padded(std::string& body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(body.data(), body.size(), body.capacity());
}

}  // namespace zorv::embedder::api::body_reading
