#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

TEST(Utf8, ValidatesEncodings) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "What is the capital of France?", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte after ascii run", "abcdefgh\xE2\x82\xAC", true},
      {"four-byte emoji", "\xF0\x9F\x9A\x81", true},
      {"next-line control U+0085",
       "a\xC2\x85"
       "b",
       true},
      {"lone continuation", "a\x80", false},
      {"truncated at end", "abc\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"invalid lead byte", "\xFF", false},
      {"embedded NUL is valid", std::string("q\0a", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace zorv
