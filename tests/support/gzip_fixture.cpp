/*
 * Builds test input in memory: zlib packs a text into one gzip member that carries a file name,
 * and two helpers write questions and answers with a NUL between them and a newline after each
 * pair.
 */
#include "support/gzip_fixture.h"

#include <zlib.h>

#include <cstring>

namespace zorv::testing {

std::vector<std::uint8_t> gzip_member(std::string_view text, const std::string& name) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string header_name = name;
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(header_name.data());
  deflateSetHeader(&zs, &header);
  // The single deflate call below cannot grow the buffer, so the whole member has to fit.
  std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + header_name.size() + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string corpus_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [q, a] : pairs) {
    out += q;
    out += '\0';
    out += a;
    out += '\n';
  }
  return out;
}

std::string numbered_corpus_text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "Question " + std::to_string(i) + "?";
    // Added as a char, because a NUL in a string literal would end the text.
    out += '\0';
    out += "Answer " + std::to_string(i) + "\n";
  }
  return out;
}

}  // namespace zorv::testing
