#pragma once
// Common English function words. They carry little meaning, so the lexical features give them a
// small weight instead of dropping them (a query made only of stop words still matches).

#include <cstdint>
#include <vector>

namespace zorv::embedderd {

// Recognises stop words by their hash under `seed` (hash_units in feature_hash.h over the
// normalised code points of text_words.h): callers hash every word anyway, and a few integer
// comparisons are cheaper than string comparisons.
class StopWordHashes {
 public:
  explicit StopWordHashes(std::uint64_t seed);
  bool contains(std::uint64_t word_hash) const;

 private:
  std::vector<std::uint64_t> sorted_;
};

}  // namespace zorv::embedderd
