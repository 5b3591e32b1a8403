#include "embedderd/stop_words.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zorv::embedderd {
namespace {

constexpr std::array<std::string_view, 127> kStopWords = {
    "a",     "about",   "above", "after",   "again",   "against", "all",    "am",     "an",
    "and",   "any",     "are",   "as",      "at",      "be",      "been",   "before", "being",
    "below", "between", "both",  "but",     "by",      "can",     "could",  "d",      "did",
    "do",    "does",    "doing", "don",     "down",    "during",  "each",   "few",    "for",
    "from",  "further", "had",   "has",     "have",    "having",  "he",     "her",    "here",
    "hers",  "herself", "him",   "himself", "his",     "how",     "i",      "if",     "in",
    "into",  "is",      "it",    "its",     "itself",  "just",    "ll",     "m",      "me",
    "more",  "most",    "my",    "myself",  "no",      "nor",     "not",    "now",    "of",
    "off",   "on",      "once",  "only",    "or",      "other",   "our",    "ours",   "out",
    "over",  "own",     "re",    "s",       "same",    "she",     "should", "so",     "some",
    "such",  "t",       "than",  "that",    "the",     "their",   "them",   "then",   "there",
    "these", "they",    "this",  "those",   "through", "to",      "too",    "under",  "until",
    "up",    "ve",      "very",  "was",     "we",      "were",    "what",   "when",   "where",
    "which", "while",   "who",   "whom",    "why",     "will",    "with",   "would",  "you",
    "your"};

constexpr bool is_sorted_list() {
  for (std::size_t i = 1; i < kStopWords.size(); ++i) {
    if (!(kStopWords[i - 1] < kStopWords[i])) return false;
  }
  return true;
}
static_assert(is_sorted_list(), "binary search needs the list in byte order");

}  // namespace

bool is_stop_word(std::span<const char32_t> word) {
  // Every stop word is short and ASCII; anything else is not one.
  constexpr std::size_t kMaxLength = 8;
  if (word.empty() || word.size() > kMaxLength) return false;
  std::array<char, kMaxLength> buffer{};
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] >= 0x80) return false;
    buffer[i] = static_cast<char>(word[i]);
  }
  std::string_view text(buffer.data(), word.size());
  return std::binary_search(kStopWords.begin(), kStopWords.end(), text);
}

}  // namespace zorv::embedderd
