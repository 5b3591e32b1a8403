#pragma once
// Test support of zorv_corelog, linked into its tests only.
// Test helpers: a temporary directory removed with its contents, and whole-file reads.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace zorv::corelog::test_support {

// The shared temporary directory, with its path as a string as these tests use it.
class TestDir {
 public:
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  zorv::testing::TempDir dir_;
  std::string path_ = dir_.str();
};

// The whole file, or "<missing>" when it cannot be read.
std::string read_file(const std::string& path);
std::size_t count_lines(const std::string& text);
bool exists(const std::string& path);

}  // namespace zorv::corelog::test_support
