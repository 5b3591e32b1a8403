#include "embedder/text/stop_words.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "embedder/text/stemmer.h"

namespace zorv::embedder::text {
namespace {

// Sorted, for a binary search. Question words are here too: "which", "what" and "who" open most
// questions and say nothing about the answer.
constexpr std::string_view kStopWords[] = {
    "a",     "about", "an",   "and",  "are",  "as",   "at",   "be",   "been",  "but",  "by",
    "can",   "could", "did",  "do",   "does", "for",  "from", "had",  "has",   "have", "he",
    "her",   "his",   "how",  "i",    "if",   "in",   "into", "is",   "it",    "its",  "not",
    "of",    "on",    "or",   "she",  "so",   "than", "that", "the",  "their", "them", "then",
    "there", "these", "they", "this", "to",   "was",  "we",   "were", "what",  "when", "where",
    "which", "who",   "whom", "why",  "with", "you"};

static_assert(std::is_sorted(std::begin(kStopWords), std::end(kStopWords)));

}  // namespace

bool is_stop_word(std::string_view word) {
  return std::binary_search(std::begin(kStopWords), std::end(kStopWords), word);
}

int stop_stem_number(std::string_view stem) {
  // The distinct stems, sorted, made once (the stemmer is a library's, so not at compile time).
  static const std::vector<std::string> stems = [] {
    std::vector<std::string> out;
    for (const std::string_view word : kStopWords) out.push_back(stem_english(word));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  static_assert(std::size(kStopWords) <= kMaxStopStems);
  const auto it = std::lower_bound(stems.begin(), stems.end(), stem);
  if (it == stems.end() || *it != stem) return -1;
  return static_cast<int>(it - stems.begin());
}

}  // namespace zorv::embedder::text
