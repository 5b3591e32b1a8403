#pragma once
// Common English function words. They carry little meaning, so the lexical features give them a
// small weight instead of dropping them (a query made only of stop words still matches).

#include <cstdint>
#include <span>

namespace zorv::embedderd {

// True when `word` (normalised code points, see text_words.h) is a stop word.
bool is_stop_word(std::span<const char32_t> word);

}  // namespace zorv::embedderd
