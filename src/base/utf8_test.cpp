/*
 * Checks the UTF-8 functions on literal byte strings: decoding against validation, cutting at a
 * byte limit, fault messages, replacement and trimming. The tests share no fixture or state. Where
 * cases come from a table, the current one is traced, so a failure shows its text.
 */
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
    // decode promises nothing about cp after a failure, so it is compared for valid cases only.
    if (c.length > 0) {
      EXPECT_EQ(cp, c.cp);
    }
    // Each case holds a single sequence or fault, so decoding at index 0 and validating the whole
    // string must agree.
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
  // The euro sign fills bytes 2 to 4; a limit of 4 would split it, so the cut falls back to 2.
  EXPECT_EQ(prefix(text, 4), "ab");
  EXPECT_EQ(prefix(text, 2), "ab");
  EXPECT_EQ(prefix(text, 0), "");
  EXPECT_EQ(prefix("a\xff\xff", 2), "a\xff");  // invalid bytes count one each
}

TEST(Utf8, ValidatesWholeTexts) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii", true},       {"caf\xC3\xA9", true},         {"\xF0\x9F\x98\x80", true},
      {"latin1 caf\xE9", false},   {"\xC0\xAF", false},           {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"truncated \xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid(c.text), c.valid);
  }
}

TEST(Utf8, NamesTheFirstFaultAndReplacesInvalidSequences) {
  EXPECT_FALSE(error_message("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_EQ(error_message("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(error_message("a\xE2\x82"), "incomplete utf-8 byte sequence from index 1");
  // The text goes on after E2 82, so this is an invalid sequence and not an incomplete one.
  EXPECT_EQ(error_message("\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(lossy("a\xffz"), "a\xEF\xBF\xBDz");
  // Both bytes of the broken sequence become one U+FFFD.
  EXPECT_EQ(lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(lossy("ok"), "ok");
}

TEST(Utf8, TrimsUnicodeSpace) {
  EXPECT_EQ(trim_space("  http://x/ \t\n"), "http://x/");
  // U+00A0 and U+3000 in front and U+2003 behind are removed as whole characters.
  EXPECT_EQ(trim_space("\xc2\xa0\xe3\x80\x80http://x\xe2\x80\x83"), "http://x");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("a b"), "a b");
}

}  // namespace
}  // namespace zorv::utf8
