/*
 * Checks the limits of the header parsing, where malformed and absent values give the same 0.
 */
#include "server/request_context.h"

#include <gtest/gtest.h>

namespace zorv::server {
namespace {

TEST(RequestContext, ContextIdParsing) {
  // 18446744073709551615 is the largest 64-bit value, so one more overflows to 0. A space is
  // visible ASCII but no digit, so " 42" fails too.
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t expected;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"4x", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {" 42", 0},
      {"4\x01", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(parse_context_id(c.value), c.expected);
  }
}

TEST(RequestContext, VisibleAsciiAllowsTabOnly) {
  EXPECT_TRUE(is_visible_ascii("abc\tdef ~"));
  EXPECT_FALSE(is_visible_ascii("abc\n"));
  EXPECT_FALSE(is_visible_ascii("caf\xc3\xa9"));
}

}  // namespace
}  // namespace zorv::server
