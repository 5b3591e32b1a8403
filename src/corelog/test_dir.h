#pragma once
// Test support of zorv_corelog, linked into its tests only.
// Test helpers: a temporary directory removed with its contents, and whole-file reads.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::corelog::test_support {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// The whole file, or "<missing>" when it cannot be read.
std::string read_file(const std::string& path);
std::size_t count_lines(const std::string& text);
bool exists(const std::string& path);

}  // namespace zorv::corelog::test_support
