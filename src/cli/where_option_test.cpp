/*
 * Checks which texts parse_where accepts and what its refusals say. A table covers the outcomes by
 * the start of each message, and a second test looks at the details inside the messages.
 */
#include "cli/where_option.h"

#include <gtest/gtest.h>

namespace zorv::cli {
namespace {

TEST(ParseWhere, AcceptsObjectsAndNamesWhatElseItGot) {
  struct Case {
    std::string text;
    EmptyWhere empty;
    bool ok;
    std::string error_start;  // the start of the message when not ok
  };
  // The same `{}` passes or fails by the mode alone, and " { } " shows that emptiness is judged on
  // the parsed value, not the text. Two objects in a row count as invalid JSON, since parsing must
  // use up the whole text.
  const Case cases[] = {
      {R"({"year": {"$gte": 2019}})", EmptyWhere::allowed, true, ""},
      {R"({"author": {"$in": ["a", "b"]}})", EmptyWhere::refused, true, ""},
      {"{}", EmptyWhere::allowed, true, ""},
      {"{}", EmptyWhere::refused, false, "{} matches every document"},
      {" { } ", EmptyWhere::refused, false, "{} matches every document"},
      {R"(["year"])", EmptyWhere::allowed, false, "expected a JSON object such as"},
      {R"("year")", EmptyWhere::allowed, false, "expected a JSON object such as"},
      {"2019", EmptyWhere::allowed, false, "expected a JSON object such as"},
      {"null", EmptyWhere::refused, false, "expected a JSON object such as"},
      {"year=2019", EmptyWhere::allowed, false, "expected a JSON object, got invalid JSON"},
      {R"({"year": })", EmptyWhere::allowed, false, "expected a JSON object, got invalid JSON"},
      {R"({"a": 1} {"b": 2})", EmptyWhere::allowed, false,
       "expected a JSON object, got invalid JSON"},
      {"", EmptyWhere::allowed, false, "expected a JSON object, got invalid JSON"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, as the rows share the same checks.
    SCOPED_TRACE(c.text);
    auto where = parse_where(c.text, c.empty);
    // Stops the test on a mismatch, before the value or the error is read from a result that does
    // not hold it.
    ASSERT_EQ(where.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*where, nlohmann::json::parse(c.text));
    } else {
      EXPECT_TRUE(where.error().starts_with(c.error_start)) << where.error();
    }
  }
}

TEST(ParseWhere, MessagesNameTheKindOfValueAndTheWayToEmptyANamespace) {
  EXPECT_EQ(parse_where("[1]", EmptyWhere::allowed).error(),
            R"(expected a JSON object such as {"year": {"$gte": 2019}}, got array)");
  auto empty = parse_where("{}", EmptyWhere::refused);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("\"index.clear\""), std::string::npos) << empty.error();
  auto invalid = parse_where("{x}", EmptyWhere::allowed);
  ASSERT_FALSE(invalid);
  // The position survives the trimming: x is the second character of "{x}".
  EXPECT_NE(invalid.error().find("line 1, column 2"), std::string::npos) << invalid.error();
  EXPECT_EQ(invalid.error().find("[json.exception"), std::string::npos) << invalid.error();
}

}  // namespace
}  // namespace zorv::cli
