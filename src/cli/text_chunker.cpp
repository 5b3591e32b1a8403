#include "cli/text_chunker.h"

#include <algorithm>

namespace zorv::cli {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Paragraphs: runs of text separated by lines that hold only white space.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (trim(line).empty()) {
      auto para = trim(text.substr(start, pos - start));
      if (!para.empty()) out.push_back(para);
      start = eol + 1;
    }
    pos = eol + 1;
  }
  if (start < text.size()) {
    auto para = trim(text.substr(start));
    if (!para.empty()) out.push_back(para);
  }
  return out;
}

// The largest cut position <= limit that does not split a UTF-8 sequence.
std::size_t char_boundary(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  while (limit > 0 && is_continuation(s[limit])) --limit;
  return limit;
}

// Splits a paragraph longer than `max` into pieces of at most `max` bytes at white space.
std::vector<std::string_view> split_long(std::string_view para, std::size_t max) {
  std::vector<std::string_view> out;
  while (para.size() > max) {
    std::size_t cut = max;
    while (cut > 0 && !is_space(para[cut])) --cut;
    if (cut == 0) cut = std::max<std::size_t>(char_boundary(para, max), 1);
    out.push_back(trim(para.substr(0, cut)));
    para = trim(para.substr(cut));
  }
  if (!para.empty()) out.push_back(para);
  return out;
}

// The last at most `n` bytes of `s`, starting after white space so no word is cut.
std::string_view tail_words(std::string_view s, std::size_t n) {
  if (n == 0) return {};
  if (s.size() <= n) return s;
  std::size_t from = s.size() - n;
  if (!is_space(s[from - 1])) {
    while (from < s.size() && !is_space(s[from])) ++from;
  }
  return trim(s.substr(from));
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, const ChunkOptions& options) {
  const std::size_t max = std::max<std::size_t>(options.max_chars, 16);
  const std::size_t overlap = std::min(options.overlap, max / 2);
  std::vector<std::string_view> pieces;
  for (auto para : paragraphs(text)) {
    for (auto piece : split_long(para, max - overlap)) pieces.push_back(piece);
  }

  std::vector<std::string> chunks;
  std::string current;
  std::size_t fresh = 0;  // bytes of `current` that are not overlap from the previous chunk
  auto flush = [&] {
    if (fresh == 0) return;
    chunks.push_back(current);
    current = std::string(tail_words(current, overlap));
    fresh = 0;
  };
  for (auto piece : pieces) {
    std::size_t sep = current.empty() ? 0 : 2;
    if (current.size() + sep + piece.size() > max) {
      flush();
      sep = current.empty() ? 0 : 2;
      // The overlap is cut short when it and the piece would not fit together.
      if (current.size() + sep + piece.size() > max) {
        current.clear();
        sep = 0;
      }
    }
    if (sep != 0) current += "\n\n";
    current += piece;
    fresh += piece.size();
  }
  flush();
  return chunks;
}

}  // namespace zorv::cli
