/*
 * Runs one table of JSON values through describe at both detail levels and compares each phrase
 * with its expected text.
 */
#include "base/json/describe.h"

#include <gtest/gtest.h>

namespace zorv::json {
namespace {

TEST(DescribeJson, NamesEachKindWithOrWithoutItsValue) {
  using Json = nlohmann::json;
  struct Case {
    Json value;
    std::string full, numbers_only;
  } cases[] = {
      {nullptr, "null", "null"},
      {true, "boolean `true`", "boolean"},
      {5, "integer `5`", "integer `5`"},
      {-5, "integer `-5`", "integer `-5`"},
      {2.5, "floating point `2.5`", "floating point `2.5`"},
      {"a\"b", R"(string "a\"b")", "string"},
      {Json::array(), "sequence", "sequence"},
      {Json::object(), "map", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    // No detail is passed here, so this also pins the default to full.
    EXPECT_EQ(describe(c.value), c.full);
    EXPECT_EQ(describe(c.value, Detail::numbers_only), c.numbers_only);
  }
}

}  // namespace
}  // namespace zorv::json
