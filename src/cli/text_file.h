#pragma once
// Reading the files that ingestion accepts: UTF-8 text without NUL bytes. Anything else is
// reported as binary or not UTF-8 so it can be skipped and counted.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::cli {

enum class TextKind { text, binary, not_utf8 };

struct TextFile {
  TextKind kind = TextKind::text;
  std::string content;  // the whole file when kind is text
};

// A NUL byte makes a file binary; otherwise it must be valid UTF-8 (a leading byte-order mark is
// dropped). Errors are read errors ("cannot read <path>: <reason>").
Result<TextFile> read_text_file(const std::filesystem::path& path);

}  // namespace zorv::cli
