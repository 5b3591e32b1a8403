/*
 * Compares JSON values by kind first and by content second, so values of different kinds are
 * unequal and unordered rather than converted. Operand and ValueSet convert the right-hand side of
 * a comparison once, in their of() functions, and their const tests then read the stored fields.
 * Arrays and objects keep their JSON form and go through values_equal, which recurses into nested
 * values.
 */
#include "embedder/retrieval/where_value.h"

#include <algorithm>

namespace zorv::embedder::retrieval {

ValueKind kind_of(const nlohmann::json* value) {
  if (value == nullptr) return ValueKind::kMissing;
  switch (value->type()) {
    case nlohmann::json::value_t::null:
      return ValueKind::kNull;
    case nlohmann::json::value_t::boolean:
      return value->get<bool>() ? ValueKind::kTrue : ValueKind::kFalse;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return ValueKind::kNumber;
    case nlohmann::json::value_t::string:
      return ValueKind::kString;
    case nlohmann::json::value_t::array:
      return ValueKind::kArray;
    default:
      return ValueKind::kObject;
  }
}

bool values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const ValueKind kind = kind_of(&a);
  if (kind != kind_of(&b)) return false;
  switch (kind) {
    case ValueKind::kNumber:
      return a.get<double>() == b.get<double>();
    case ValueKind::kString:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case ValueKind::kArray: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case ValueKind::kObject: {
      // An object and a binary value share kObject, so this test has to come before the member
      // walk. The library's equality compares two binary values by content and is false for a
      // mixed pair.
      if (!a.is_object() || !b.is_object()) return a == b;  // binary values
      if (a.size() != b.size()) return false;
      // Keys are unique within an object, so equal sizes plus every key of a found in b means the
      // key sets match, and b needs no walk of its own.
      for (const auto& [key, value] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || !values_equal(value, *it)) return false;
      }
      return true;
    }
    default:
      return true;  // null, false and true are their kind
  }
}

void append_path_segment(std::string& key, std::string_view segment) {
  const auto length = static_cast<std::uint32_t>(segment.size());
  // The length goes out lowest byte first. The one key "x.y" becomes 3 0 0 0 and its three bytes,
  // while x followed by y becomes 1 0 0 0 x 1 0 0 0 y.
  for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>(length >> shift));
  key.append(segment);
}

Operand Operand::of(const nlohmann::json& value) {
  Operand operand;
  operand.kind = kind_of(&value);
  if (operand.kind == ValueKind::kNumber) operand.number = value.get<double>();
  if (operand.kind == ValueKind::kString) operand.string = value.get<std::string>();
  if (operand.kind == ValueKind::kArray || operand.kind == ValueKind::kObject) {
    operand.composite = value;
  }
  return operand;
}

bool Operand::equals(const nlohmann::json& value) const {
  if (kind_of(&value) != kind) return false;
  switch (kind) {
    case ValueKind::kNumber:
      return value.get<double>() == number;
    case ValueKind::kString:
      return value.get_ref<const std::string&>() == string;
    case ValueKind::kArray:
    case ValueKind::kObject:
      return values_equal(value, composite);
    default:
      return true;
  }
}

std::optional<int> Operand::order(const nlohmann::json& value) const {
  const ValueKind value_kind = kind_of(&value);
  if (value_kind != kind) return std::nullopt;
  if (kind == ValueKind::kNumber) {
    const double x = value.get<double>();
    return x < number ? -1 : x > number ? 1 : 0;
  }
  if (kind == ValueKind::kString) {
    const int c = std::string_view(value.get_ref<const std::string&>()).compare(string);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Two nulls, equal booleans, arrays or objects pass the kind test above but have no order, so
  // they end here.
  return std::nullopt;
}

ValueSet ValueSet::of(const nlohmann::json& values) {
  ValueSet set;
  for (const nlohmann::json& value : values) {
    switch (kind_of(&value)) {
      case ValueKind::kNull:
        set.has_null = true;
        break;
      case ValueKind::kFalse:
        set.has_false = true;
        break;
      case ValueKind::kTrue:
        set.has_true = true;
        break;
      case ValueKind::kNumber:
        set.numbers.push_back(value.get<double>());
        break;
      case ValueKind::kString:
        set.strings.push_back(value.get<std::string>());
        break;
      default:
        set.composites.push_back(value);
        break;
    }
  }
  // std::unique drops equal neighbours only, so the sort must come first, and contains needs the
  // same order for its binary search. The numbers of [2, 1.0, 1] become {1, 2}.
  std::sort(set.numbers.begin(), set.numbers.end());
  set.numbers.erase(std::unique(set.numbers.begin(), set.numbers.end()), set.numbers.end());
  std::sort(set.strings.begin(), set.strings.end());
  set.strings.erase(std::unique(set.strings.begin(), set.strings.end()), set.strings.end());
  return set;
}

bool ValueSet::contains(const nlohmann::json& value) const {
  switch (kind_of(&value)) {
    case ValueKind::kNull:
      return has_null;
    case ValueKind::kFalse:
      return has_false;
    case ValueKind::kTrue:
      return has_true;
    case ValueKind::kNumber:
      return std::binary_search(numbers.begin(), numbers.end(), value.get<double>());
    case ValueKind::kString:
      return std::binary_search(strings.begin(), strings.end(),
                                value.get_ref<const std::string&>());
    default:
      // Composites are kept unsorted, so a lookup scans them until one matches. Duplicates stay in
      // the list and do not change the answer.
      return std::any_of(composites.begin(), composites.end(),
                         [&](const nlohmann::json& c) { return values_equal(value, c); });
  }
}

}  // namespace zorv::embedder::retrieval
