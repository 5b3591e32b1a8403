#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::utf8 {
namespace {

TEST(Utf8, DecodesAndRefusesMalformedSequences) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: invalid
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xe2\x82", 0, 0},          // truncated
      {"\x80", 0, 0},              // continuation byte first
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    char32_t cp = 0;
    EXPECT_EQ(decode(c.bytes, 0, cp), c.length);
    if (c.length > 0) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(is_valid(c.bytes), c.length > 0);
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_FALSE(is_valid("ok\xff"));
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string euro = "\xe2\x82\xac";
  const std::string text = "ab" + euro + "c";
  EXPECT_EQ(prefix(text, 100), text);
  EXPECT_EQ(prefix(text, 6), text);
  EXPECT_EQ(prefix(text, 5), "ab" + euro);
  EXPECT_EQ(prefix(text, 4), "ab");
  EXPECT_EQ(prefix(text, 2), "ab");
  EXPECT_EQ(prefix(text, 0), "");
  EXPECT_EQ(prefix("a\xff\xff", 2), "a\xff");  // invalid bytes count one each
}

}  // namespace
}  // namespace zorv::utf8
