/*
 * Small file helpers for tests that report trouble through their result instead of throwing, so a
 * comparison can show it.
 */
#include "corelog/test_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorv::corelog::test_support {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_lines(const std::string& text) {
  // Counts newlines, so a last line without one is not included.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace zorv::corelog::test_support
