/*
 * Keeps a fixed list of English function words as sorted 64-bit hashes and answers membership by
 * binary search. The constructor does all the hashing, and lookups afterwards only compare
 * integers.
 */
#include "embedderd/stop_words.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "embedderd/feature_hash.h"

namespace zorv::embedderd {
namespace {

// Entries must be spelled as split_words produces them: lower case, with contractions broken at
// the apostrophe. "don't" arrives as "don" and "t", hence the fragments. The array size must match
// the list, because spare elements would be empty strings and be hashed too.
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

}  // namespace

StopWordHashes::StopWordHashes(std::uint64_t seed) {
  std::vector<char32_t> units;
  for (std::string_view word : kStopWords) {
    // Copying bytes to code points one by one is correct only because the list is plain ASCII.
    units.assign(word.begin(), word.end());
    sorted_.push_back(hash_units(seed, units));
  }
  // binary_search in contains needs ascending order.
  std::sort(sorted_.begin(), sorted_.end());
}

// Only hashes are compared, so another word with an equal 64-bit hash would also count as a stop
// word.
bool StopWordHashes::contains(std::uint64_t word_hash) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), word_hash);
}

}  // namespace zorv::embedderd
