#include "cli/text_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace zorv::cli {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<TextFile> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  TextFile file;
  file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  if (file.content.find('\0') != std::string::npos) {
    file.kind = TextKind::binary;
    file.content.clear();
  } else if (!valid_utf8(file.content)) {
    file.kind = TextKind::not_utf8;
    file.content.clear();
  } else if (file.content.starts_with("\xEF\xBB\xBF")) {
    file.content.erase(0, 3);
  }
  return file;
}

}  // namespace zorv::cli
