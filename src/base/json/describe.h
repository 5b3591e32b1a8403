#pragma once
// How a JSON value is named in messages about unexpected input, in the words of the messages
// callers already see: "integer `5`", "floating point `2.5`", "string \"a\"", "sequence", "map".

#include <nlohmann/json.hpp>
#include <string>

namespace zorv::json {

enum class Detail {
  full,          // booleans and strings with their values: "boolean `true`", "string \"a\""
  numbers_only,  // only numbers keep their values: "boolean", "string"
};

std::string describe(const nlohmann::json& value, Detail detail = Detail::full);

}  // namespace zorv::json
