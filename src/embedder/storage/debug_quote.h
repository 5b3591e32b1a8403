#pragma once
// Paths in error messages are written in double quotes with escapes, so that unusual characters
// stay visible: "/data/a\"b\n".

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::embedder::storage {

std::string debug_quote(std::string_view text);
inline std::string debug_quote(const std::filesystem::path& path) {
  return debug_quote(std::string_view(path.native()));
}

}  // namespace zorv::embedder::storage
