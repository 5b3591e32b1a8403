#pragma once
// Cuts a text into chunks for ingestion: paragraphs (separated by blank lines) are packed into
// chunks of at most `max_chars` bytes; each chunk after the first starts with up to `overlap`
// bytes taken from the end of the previous one, beginning at a word boundary. A paragraph longer
// than `max_chars` is cut at word boundaries (inside a word only when one word alone is longer).
// Cuts never split a UTF-8 sequence.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::cli {

struct ChunkOptions {
  std::size_t max_chars = 1500;
  std::size_t overlap = 200;  // clamped below max_chars / 2
};

std::vector<std::string> chunk_text(std::string_view text, const ChunkOptions& options);

}  // namespace zorv::cli
