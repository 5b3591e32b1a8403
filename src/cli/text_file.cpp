/*
 * Reads a whole file into memory and sorts it by content: an unsuitable file is a successful
 * result with its kind set and its content emptied, while only a failed read is an error.
 */
#include "cli/text_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/utf8.h"

namespace zorv::cli {

Result<TextFile> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  TextFile file;
  file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  // Tested first because NUL is itself valid UTF-8 and would pass the next check.
  if (file.content.find('\0') != std::string::npos) {
    file.kind = TextKind::binary;
    file.content.clear();
  } else if (!utf8::is_valid(file.content)) {
    file.kind = TextKind::not_utf8;
    file.content.clear();
  } else if (file.content.starts_with("\xEF\xBB\xBF")) {
    file.content.erase(0, 3);
  }
  return file;
}

}  // namespace zorv::cli
