#pragma once
// Pieces of the readers that take a request straight from its HTTP body with simdjson On-Demand
// instead of a JSON tree (vectors_body, plain_call). Each returns false for anything it does not
// accept; the body then takes the general path, whose answers are the service's answers.
// Include only from those readers' sources: it brings in simdjson.

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// Calls `fn(index, value)` for each member of `object` named `names[index]`, each name at most
// once; an unknown or repeated name, or an `fn` that returns false, declines the object. `seen`
// gets bit `index` for each name found.
template <std::size_t N, class Fn>
bool for_each_member(od::object& object, const std::string_view (&names)[N], Fn&& fn,
                     unsigned& seen) {
  static_assert(N <= 32);
  seen = 0;
  for (auto member : object) {
    if (member.error()) return false;
    od::field field = std::move(member).value_unsafe();
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    std::size_t index = 0;
    while (index < N && names[index] != key) ++index;
    if (index == N || (seen & (1U << index)) != 0) return false;
    seen |= 1U << index;
    if (!fn(index, field.value())) return false;
  }
  return true;
}

// The same for a value that must be an object.
template <std::size_t N, class Fn>
bool for_each_member(od::value& value, const std::string_view (&names)[N], Fn&& fn) {
  od::object object;
  if (value.get_object().get(object)) return false;
  unsigned seen = 0;
  return for_each_member(object, names, std::forward<Fn>(fn), seen);
}

// The members of a JSON-RPC envelope, in the order of the indexes `for_each_member` passes.
inline constexpr std::string_view kEnvelopeNames[] = {"jsonrpc", "method", "id", "params"};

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
