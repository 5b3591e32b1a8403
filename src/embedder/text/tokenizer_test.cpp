/*
 * Checks how text becomes index terms: folding and splitting into words first, then stemming, and
 * for queries the separation of stop words. Expected words are written out in full, so a change in
 * folding or stemming shows up here as a changed term. Several inputs are chosen to reach a
 * particular path, such as the ASCII shortcut, the Unicode path or the replacement of invalid
 * UTF-8.
 */
#include "embedder/text/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::embedder::text {
namespace {

using Words = std::vector<std::string>;

struct FoldCase {
  const char* name;
  // A std::string rather than a C string, so that a case can contain a NUL: built with length 5,
  // "ab\0cd" keeps all its bytes.
  std::string text;
  Words words;
};

TEST(Tokenizer, FoldsAndSplitsWords) {
  const std::vector<FoldCase> cases = {
      {"ascii", "Hello, World! 42", {"hello", "world", "42"}},
      {"punctuation separates", "e-mail/web_site (x)", {"e", "mail", "web", "site", "x"}},
      {"digits and letters", "1970s and 2,000", {"1970s", "and", "2", "000"}},
      {"accents", "Café naïve RÉSUMÉ", {"cafe", "naive", "resume"}},
      {"decomposed accents", "Cafe\u0301", {"cafe"}},
      {"german sharp s", "Straße STRASSE", {"strasse", "strasse"}},
      {"turkish dotted capital I", "İstanbul ISTANBUL", {"istanbul", "istanbul"}},
      {"turkish dotless i stays", "ılık", {"ılık"}},
      {"ligature", "ﬁle", {"file"}},
      {"full width", "ＡＢＣ１２３", {"abc123"}},
      {"circled digit", "①", {"1"}},
      {"greek", "Ἀθῆναι", {"αθηναι"}},
      {"cyrillic", "Ёлка", {"елка"}},
      {"devanagari keeps its vowel signs", "हिन्दी", {"हिन्दी"}},
      {"ideographs are words", "東京タワー", {"東", "京", "タワー"}},
      {"apostrophe joins", "don't O’Brien France's", {"dont", "obrien", "frances"}},
      {"apostrophe at an edge separates", "players' 'quoted'", {"players", "quoted"}},
      {"soft hyphen is ignored", "co\u00ADoperate", {"cooperate"}},
      {"nul separates", std::string("ab\0cd", 5), {"ab", "cd"}},
      {"nothing", " ,.;!? ", {}},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(fold_words(c.text), c.words) << c.name;
  }
}

TEST(Tokenizer, AsciiAndUnicodePathsAgree) {
  const std::string ascii = "It's the 3rd O'Neil e-mail, ok?  don't";
  // One non-ASCII letter sends the whole string down the Unicode path. It folds to a last word
  // "e", which is removed again before the comparison.
  Words with_unicode = fold_words(ascii + " é");
  ASSERT_FALSE(with_unicode.empty());
  with_unicode.pop_back();
  EXPECT_EQ(fold_words(ascii), with_unicode);
}

TEST(Tokenizer, DropsOverlongWords) {
  const std::string longest(kMaxTermBytes, 'a');
  const std::string too_long(kMaxTermBytes + 1, 'b');
  // An overlong word is dropped whole, not cut to 64 bytes, and the word after it is unaffected.
  EXPECT_EQ(fold_words(longest + " " + too_long + " end"), (Words{longest, "end"}));
  // Counted in bytes after folding: 33 two-byte letters are 66 bytes.
  std::string accented;
  for (int i = 0; i < 33; ++i) accented += "ж";
  // 32 letters fill the 64 bytes exactly, and the first byte of the 33rd discards the word.
  EXPECT_EQ(fold_words(accented + " x"), Words{"x"});
}

TEST(Tokenizer, InvalidUtf8NeverFails) {
  EXPECT_EQ(fold_words("abc\xff"
                       "def"),
            (Words{"abc", "def"}));
  EXPECT_EQ(fold_words("caf\xc3\xa9\xc3"), Words{"cafe"});
  EXPECT_EQ(fold_words("\xed\xa0\x80 ok \xf4\x90\x80\x80"), Words{"ok"});
  EXPECT_EQ(fold_words("\xc0\xaf"), Words{});
  std::string noise;
  // 37 is odd, so the 512 steps run through all 256 byte values twice.
  for (int i = 0; i < 512; ++i) noise += static_cast<char>((i * 37) & 0xFF);
  EXPECT_NO_FATAL_FAILURE(document_terms(noise));
  EXPECT_NO_FATAL_FAILURE(query_terms(noise));
}

TEST(Tokenizer, DocumentTermsAreStemmedWithStopWords) {
  EXPECT_EQ(document_terms("Running runs ran"), (Words{"run", "run", "ran"}));
  EXPECT_EQ(document_terms("The capital of France"), (Words{"the", "capit", "of", "franc"}));
  // The English stemmer handles words starting with "gener" specially, so this does not shrink to
  // "gener".
  EXPECT_EQ(document_terms("generously"), Words{"generous"});
}

TEST(Tokenizer, QueryTermsLeaveStopWordsOut) {
  EXPECT_EQ(query_terms("what is the capital of France"), (Words{"capit", "franc"}));
  const QueryTerms q = analyze_query("What is the capital of France?");
  EXPECT_EQ(q.terms, (Words{"capit", "franc"}));
  // Stop words are kept in text order too, apart from the terms.
  EXPECT_EQ(q.stop_terms, (Words{"what", "is", "the", "of"}));
}

// With no other words, the stop words move into the terms and leave their own list empty. A query
// without any words leaves both empty.
TEST(Tokenizer, QueryOfOnlyStopWordsKeepsThem) {
  const QueryTerms q = analyze_query("The Who");
  EXPECT_EQ(q.terms, (Words{"the", "who"}));
  EXPECT_TRUE(q.stop_terms.empty());
  EXPECT_TRUE(query_terms("?!").empty());
}

TEST(Tokenizer, QueryKeepsTheFirstTerms) {
  // Words "w0", "w1", ... each followed by a stop word.
  std::string text;
  for (std::size_t i = 0; i < kMaxQueryTerms + 10; ++i) {
    text.append("w").append(std::to_string(i)).append(" the ");
  }
  const QueryTerms q = analyze_query(text);
  ASSERT_EQ(q.terms.size(), kMaxQueryTerms);
  EXPECT_EQ(q.terms.front(), "w0");
  EXPECT_EQ(q.terms.back(), std::string("w").append(std::to_string(kMaxQueryTerms - 1)));
  // Each kind has its own limit: of 74 words and 74 stop words, 64 of each stay, so the last term
  // is "w63". Repeated stop words are not merged.
  EXPECT_EQ(q.stop_terms.size(), kMaxQueryTerms);
}

}  // namespace
}  // namespace zorv::embedder::text
