#pragma once
// JSON number tokens read exactly as the service's JSON library (nlohmann) reads them, for the
// parsers of number-heavy bodies that must give the same values: an integer token that fits 64
// bits is an integer (so "-0" is the integer 0, whose double is +0.0), any other number is the
// correctly rounded double of its text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv::json {

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Float;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::int64_t signed_value = 0;     // Kind::Signed (the token had a minus sign)
  double value = 0;                  // every kind, converted as the JSON library converts
};

// Reads one token, which may end in JSON whitespace. Returns nullopt when the token is not a JSON
// number, or when it is a number whose double is not finite (the JSON library refuses those).
std::optional<Number> read_number(std::string_view token);

}  // namespace zorv::json
