/*
 * Serialises a JSON value to compact text by a recursive walk that appends to one output string.
 * Strings and object keys go through append_string first and fall back to the library's own dump
 * when that returns false; binary and discarded values go straight to the library. Both entry
 * points share the same walk.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json/json_util.h"
#include "base/json/writer.h"

namespace zorv::json {
namespace {

using Value = nlohmann::json::value_t;

// The library's writer, for what this one does not write itself.
void append_library_dump(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string as the library writes it; the library's writer replaces what is not UTF-8.
void append_text(std::string& out, const std::string& text) {
  constexpr StringStyle kLibrary{.short_escapes = true, .utf8_only = true};
  // The fallback appends to the same string, so a false return must leave out unchanged or part of
  // the text would appear twice.
  if (!append_string(out, text, kLibrary)) append_library_dump(out, nlohmann::json(text));
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room and its error code is not checked.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case Value::null:
      out += "null";
      return;
    case Value::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above 9223372036854775807 would turn negative
    // as int64.
    case Value::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Value::number_float: {
      const double number = value.get<double>();
      // JSON has no NaN or infinity, and the library's to_chars below accepts finite numbers only.
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      // The library's own shortest form (with ".0" after an integral value).
      char buffer[64];
      const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
      out.append(buffer, static_cast<std::size_t>(end - buffer));
      return;
    }
    case Value::string:
      append_text(out, value.get_ref<const std::string&>());
      return;
    case Value::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Value::object: {
      out.push_back('{');
      bool first = true;
      // The library's default object type is a sorted map, so members come out in key order: b
      // then a inserted gives {"a":2,"b":1}.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Value::binary:
    case Value::discarded:
      append_library_dump(out, value);
      return;
  }
}

}  // namespace

// Adds to whatever out already holds, without clearing it.
void append_dump(std::string& out, const nlohmann::json& value) {
  append_value(out, value);
}

std::string dump(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace zorv::json
