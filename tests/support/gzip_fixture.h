#pragma once
// Small gzip members made in tests, in place of the dataset built into the program.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::testing {

// One gzip member of `text` with `name` in its header's name field.
std::vector<std::uint8_t> gzip_member(std::string_view text,
                                      const std::string& name = "triviaqa.txt");

// The corpus text of the pairs: question, NUL, answer, LF per pair.
std::string corpus_text(const std::vector<std::pair<std::string, std::string>>& pairs);

// n pairs ("Question <i>?", "Answer <i>") for i = 0 .. n - 1, as corpus text.
std::string numbered_corpus_text(std::size_t n);

}  // namespace zorv::testing
