#pragma once
// The fixed list of English stop words that queries leave out: function words so frequent that
// they carry no meaning for keyword ranking and only make posting lists long.

#include <string_view>

namespace zorv::embedder::text {

// True when `word` (already case folded, not stemmed) is a stop word.
bool is_stop_word(std::string_view word);

// The stop words' stems are numbered below kMaxStopStems, so that a 64-bit mask can say which of
// them a document holds.
inline constexpr int kMaxStopStems = 64;
// The number of `stem` among the stems of the stop words, or -1 when it is not one.
int stop_stem_number(std::string_view stem);

}  // namespace zorv::embedder::text
