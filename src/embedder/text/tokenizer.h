#pragma once
// Splitting text into the terms of the keyword index.
//
// A word is a run of Unicode letters, digits and marks (a mark never starts a word); everything
// else separates words. An apostrophe (U+0027, U+2019 or U+02BC) between two letters or digits is
// dropped and joins its neighbours: "don't" -> "dont", "O'Brien" -> "obrien", "France's" ->
// "frances" (which stems like "france"). Each Han ideograph and each Hiragana character is a word
// of its own, as those scripts do not separate words with spaces.
//
// Folding, applied to the whole text before splitting: Unicode case folding ("Straße" ->
// "strasse") and compatibility normalisation (NFKC: "ﬁ" -> "fi", "①" -> "1", full-width forms
// -> ASCII), default-ignorable characters removed (soft hyphen, zero-width space), and accents
// removed from Latin, Greek, Cyrillic and Armenian letters ("Café" -> "cafe", "İstanbul" ->
// "istanbul"). Marks of other scripts stay: there they are vowels, not accents. Text that is
// not valid UTF-8 is read with each invalid sequence replaced by U+FFFD, which separates words.
//
// Words longer than kMaxTermBytes bytes after folding are dropped. Terms are the words stemmed
// with Snowball English; stemming is safe on words of any script (it leaves non-English ones
// alone). Every function here may be called from any number of threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::embedder::text {

// Folded words longer than this many bytes are dropped (hashes, base64 runs, URLs without
// separators are not searchable words).
inline constexpr std::size_t kMaxTermBytes = 64;
// Only the first this many terms of a query count.
inline constexpr std::size_t kMaxQueryTerms = 64;

// The folded, unstemmed words of `text`, in text order.
std::vector<std::string> fold_words(std::string_view text);

// The terms of a document: every word, stemmed, in text order; stop words stay.
std::vector<std::string> document_terms(std::string_view text);

// The terms of a query, stemmed, in text order, at most kMaxQueryTerms of each kind:
//   terms       its words without stop words; when every word is a stop word they all stay here
//               ("the who" still finds the band)
//   words       the folded words of `terms`, unstemmed (words[i] stems to terms[i]), which typo
//               tolerance compares with the words of the documents
//   stop_terms  the stop words left out of `terms`, which a search may use to rank the documents
//               that the terms find, never to find documents
struct QueryTerms {
  std::vector<std::string> terms;
  std::vector<std::string> words;
  std::vector<std::string> stop_terms;
};
QueryTerms analyze_query(std::string_view text);

// analyze_query(text).terms.
std::vector<std::string> query_terms(std::string_view text);

}  // namespace zorv::embedder::text
