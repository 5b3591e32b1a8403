#pragma once
// Values as `where` expressions see them (see where.h for the rules): the kind of a metadata
// value, equality of two values, and the operands of comparisons converted once at parse time.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::embedder::retrieval {

// What a path holds in one document. Booleans are two kinds so that a column can decide a
// boolean test from the kind alone. Binary values (which no JSON text produces) count as objects.
enum class ValueKind : std::uint8_t {
  kMissing,
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject,
};
inline constexpr std::size_t kValueKinds = 8;

// The kind of a value; nullptr (the path does not resolve) is kMissing.
ValueKind kind_of(const nlohmann::json* value);

// $eq: same kind and same value. Numbers compare as doubles (1 == 1.0), strings byte for byte,
// arrays element by element and objects member by member with the same rule.
bool values_equal(const nlohmann::json& a, const nlohmann::json& b);

// Appends one path segment to a path key: each segment as its length (4 bytes) and its bytes, so
// that metadata keys holding '.' can never be taken for two segments.
void append_path_segment(std::string& key, std::string_view segment);

// The operand of $eq, $ne, $gt, $gte, $lt, $lte or $contains.
struct Operand {
  ValueKind kind = ValueKind::kNull;
  double number = 0.0;
  std::string string;
  nlohmann::json composite;  // arrays and objects

  static Operand of(const nlohmann::json& value);

  // values_equal(value, operand).
  bool equals(const nlohmann::json& value) const;
  // The sign of (value - operand) when both are numbers or both strings (bytes compared as
  // unsigned, lexicographically); nullopt for any other pairing.
  std::optional<int> order(const nlohmann::json& value) const;
};

// The operand of $in and $nin, sorted by kind so that membership is a binary search.
struct ValueSet {
  std::vector<double> numbers;       // sorted, no duplicates
  std::vector<std::string> strings;  // sorted, no duplicates
  bool has_null = false;
  bool has_false = false;
  bool has_true = false;
  std::vector<nlohmann::json> composites;  // arrays and objects, compared one by one

  // REQUIRES: `values` is an array.
  static ValueSet of(const nlohmann::json& values);

  // True when some element is values_equal to `value`.
  bool contains(const nlohmann::json& value) const;
};

}  // namespace zorv::embedder::retrieval
