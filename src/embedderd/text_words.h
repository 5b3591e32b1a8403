#pragma once
// Splitting a text into normalised words: UTF-8 is decoded, letters are lower-cased and common
// Latin accents folded away ("Émile" and "emile" are one word), and every run of letters and
// digits is a word. Multi-byte characters count as word characters unless they are punctuation,
// symbols or spaces; bytes that are not valid UTF-8 separate words like spaces do.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::embedderd {

// The words of one text as code points, stored back to back. Reused between texts to avoid
// allocations.
class WordList {
 public:
  void clear() {
    units_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const char32_t> operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {units_.data() + begin, ends_[i] - begin};
  }

  void push_unit(char32_t unit) { units_.push_back(unit); }
  // Closes the word made of the units pushed since the last call; does nothing for no units.
  void end_word() {
    std::size_t begin = ends_.empty() ? 0 : ends_.back();
    if (units_.size() > begin) ends_.push_back(static_cast<std::uint32_t>(units_.size()));
  }

 private:
  std::vector<char32_t> units_;
  std::vector<std::uint32_t> ends_;
};

// Replaces the contents of `out` with the words of `text`.
void split_words(std::string_view text, WordList& out);

// The normalised form of one code point: its lower-case, accent-free letter, or 0 when the code
// point separates words.
char32_t normalize_code_point(char32_t cp);

}  // namespace zorv::embedderd
