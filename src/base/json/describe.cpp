/*
 * Maps a JSON value's type to a phrase for messages: numbers always show their value, booleans and
 * strings only at full detail, and arrays and objects are never expanded.
 */
#include "base/json/describe.h"

namespace zorv::json {

std::string describe(const nlohmann::json& value, Detail detail) {
  using Json = nlohmann::json;
  const bool full = detail == Detail::full;
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      if (!full) return "boolean";
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      if (!full) return "string";
      // The replace handler substitutes U+FFFD for invalid UTF-8; the default strict handler would
      // throw here.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace zorv::json
