#pragma once
// The TriviaQA question/answer pairs built into the program: one gzip member whose text holds
// one pair per line (question, NUL, answer, LF). The build embeds the file that the CMake option
// ZORV_TRIVIAQA_FILE names; a build without that file carries an empty block.

#include <cstdint>
#include <span>
#include <string_view>

namespace zorv::embedder::storage {

// The embedded gzip bytes; empty when the build had no data file.
std::span<const std::uint8_t> bundled_triviaqa();
// The base name of the file the build embedded (or looked for), e.g. "triviaqa.txt.gz".
std::string_view bundled_triviaqa_name();
// Whether the build found the data file.
bool bundled_triviaqa_present();

}  // namespace zorv::embedder::storage
