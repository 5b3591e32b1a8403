/*
 * Feeds texts through split_words and compares the resulting words as UTF-8 strings, so that
 * expectations can be written as plain literals. The cases cover folding, separators, malformed
 * input and reuse of a WordList.
 */
#include "embedderd/text_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::embedderd {
namespace {

// Encodes by range, from one to four bytes. U+00DF (ß) takes the second branch: 0xC0 | 3 and 0x80
// | 0x1F give C3 9F. Inputs must be valid code points, as nothing is checked here.
std::string to_utf8(std::span<const char32_t> word) {
  std::string out;
  for (char32_t cp : word) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  WordList list;
  split_words(text, list);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(to_utf8(list[i]));
  return out;
}

struct Case {
  std::string_view text;
  std::vector<std::string> words;
};

TEST(SplitWords, NormalisesAndSplits) {
  // Ligatures and "ß" have no single ASCII base, so they are only lower-cased. Japanese text
  // without spaces stays one word, whereas an emoji splits the text around it.
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"  42nd   Street\tNY\n", {"42nd", "street", "ny"}},
      {"Émile Zola's CAFÉ", {"emile", "zola", "s", "cafe"}},
      {"ŁÓDŹ naïve Ångström", {"lodz", "naive", "angstrom"}},
      {"Straße ÆSIR Œuvre", {"straße", "æsir", "œuvre"}},
      {"ΑΘΗΝΑ Москва", {"αθηνα", "москва"}},
      {"日本語のテキスト", {"日本語のテキスト"}},
      {"x—y “quoted” a·b", {"x", "y", "quoted", "a", "b"}},
      {"emoji😀inside", {"emoji", "inside"}},
      {"", {}},
      {"?!., ;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(SplitWords, InvalidUtf8SeparatesWords) {
  // Some literals are broken in two because a hex escape takes every hex digit that follows:
  // "\xffcd" would be read as one escape.
  const Case cases[] = {
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
      {"ab\xc3", {"ab"}},  // truncated sequence at the end
      {"\xc0\xaf"
       "x",
       {"x"}},  // overlong encoding of '/'
      {"a\xed\xa0\x80"
       "b",
       {"a", "b"}},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80"
       "z",
       {"z"}},               // beyond U+10FFFF
      {"\x80\x80\x80", {}},  // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

// If the old word ends survived, the size would be 4 and the first word would still be "one".
TEST(SplitWords, ReusedListIsReset) {
  WordList list;
  split_words("one two three", list);
  split_words("four", list);
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(to_utf8(list[0]), "four");
}

}  // namespace
}  // namespace zorv::embedderd
