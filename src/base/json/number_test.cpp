/*
 * Runs read_number() over a table of tokens and checks validity and kind against the table, then
 * kind and value against what the JSON library parses from the same text. The tokens sit on both
 * sides of the limits where the reader changes its path: the 64-bit integer ranges and the
 * 15-digit short conversion.
 */
#include "base/json/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zorv::json {
namespace {

using Json = nlohmann::json;

// For example, 99999999999999.9 has 14 + 1 = 15 digits and takes the short conversion, while
// 0.000000000000001 has 1 + 15 = 16, leading zero included, and takes the general one.
TEST(JsonNumber, KindsAsTheJsonLibraryReadsThem) {
  struct Case {
    std::string_view text;
    bool valid;
    Number::Kind kind;
  } cases[] = {
      {"0", true, Number::Kind::Unsigned},
      {"-0", true, Number::Kind::Signed},
      {"18446744073709551615", true, Number::Kind::Unsigned},
      {"18446744073709551616", true, Number::Kind::Float},
      {"-9223372036854775808", true, Number::Kind::Signed},
      {"-9223372036854775809", true, Number::Kind::Float},
      {"1.0", true, Number::Kind::Float},
      // Plain decimals of up to 15 digits take the short conversion, longer ones the general one.
      {"-0.0", true, Number::Kind::Float},
      {"-0.000000", true, Number::Kind::Float},
      {"0.123456", true, Number::Kind::Float},
      {"-0.987654", true, Number::Kind::Float},
      {"0.1", true, Number::Kind::Float},
      {"0.000000000000001", true, Number::Kind::Float},
      {"99999999999999.9", true, Number::Kind::Float},
      {"999999999999999.9", true, Number::Kind::Float},
      {"9007199254740993.0", true, Number::Kind::Float},
      {"0.30000000000000004", true, Number::Kind::Float},
      {"123.456e0", true, Number::Kind::Float},
      {"1e2 \n", true, Number::Kind::Float},
      {"1e400", false, {}},
      {"-", false, {}},
      {"01", false, {}},
      {"1.", false, {}},
      {"1e+", false, {}},
      {" 1", false, {}},
      {"nan", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read_number(c.text);
    ASSERT_EQ(got.has_value(), c.valid);
    // Refused tokens have no value to read, and the library is not asked about them: it would
    // accept " 1", since it skips leading whitespace.
    if (!c.valid) continue;
    EXPECT_EQ(got->kind, c.kind);
    const Json expected = Json::parse(c.text);
    // Signed is what remains when both checks are false; is_number_integer() would not tell it
    // apart, being true for unsigned values too.
    EXPECT_EQ(expected.is_number_unsigned(), c.kind == Number::Kind::Unsigned);
    EXPECT_EQ(expected.is_number_float(), c.kind == Number::Kind::Float);
    // Comparing bits tells -0.0 from +0.0, which == does not: "-0" must give +0.0 and "-0.0" must
    // give -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->value),
              std::bit_cast<std::uint64_t>(expected.get<double>()));
  }
}

}  // namespace
}  // namespace zorv::json
