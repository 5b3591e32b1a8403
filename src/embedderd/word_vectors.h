#pragma once
// Word vectors of the semantic model, read from the compact file that
// scripts/convert_word_vectors.mjs writes, memory-mapped read-only.
//
// File layout (little-endian; every section starts at a multiple of 8 bytes):
//   header (64 bytes): magic "ZORVWVEC", u32 version (1), u32 dims, u32 word count,
//                      u32 reserved, u64 string bytes, 32 reserved bytes
//   u32 word_end[count]   end offset of each word in the string section
//   u32 rank[count]       frequency rank in the source corpus (0 = most frequent)
//   f32 scale[count]      int8 step of each vector: component = code * scale
//   f32 common[dims]      unit common component of weighted word vectors (all zeros: none)
//   u8  strings[bytes]    the words back to back, sorted by bytes, strictly rising
//   i8  codes[count*dims] the vectors
// The file must be exactly that long. Opening checks every section, so that a truncated or
// damaged file is refused with an error instead of being read out of bounds later, and builds a
// hash index of the words (a lookup touches one or two slots instead of the ~19 scattered words a
// binary search reads).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::embedderd {

class WordVectors {
 public:
  static constexpr std::string_view kMagic = "ZORVWVEC";
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderSize = 64;
  static constexpr std::uint32_t kMaxDims = 4096;

  // Maps and checks the file at `path`.
  static Result<std::shared_ptr<const WordVectors>> open(const std::string& path);

  WordVectors(const WordVectors&) = delete;
  WordVectors& operator=(const WordVectors&) = delete;
  ~WordVectors();

  std::size_t dims() const { return dims_; }
  std::size_t size() const { return count_; }
  std::size_t file_size() const { return size_; }
  // A 64-bit hash of the whole file, as 16 lower-case hexadecimal digits: equal for equal files.
  const std::string& fingerprint() const { return fingerprint_; }

  // The index of `word` (bytes as stored: lower-case ASCII letters and digits), if present.
  std::optional<std::uint32_t> find(std::string_view word) const;

  std::string_view word(std::uint32_t i) const {
    std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {strings_ + begin, ends_[i] - begin};
  }
  std::uint32_t rank(std::uint32_t i) const;
  float scale(std::uint32_t i) const;
  std::span<const std::int8_t> codes(std::uint32_t i) const;
  // The common component to remove, or nullopt when the file has none.
  std::optional<std::span<const float>> common() const;

 private:
  WordVectors(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  Status check();
  void build_index();

  const unsigned char* data_;
  std::size_t size_;
  std::size_t dims_ = 0;
  std::size_t count_ = 0;
  const std::uint32_t* ends_ = nullptr;
  const std::uint32_t* ranks_ = nullptr;
  const float* scales_ = nullptr;
  const float* common_ = nullptr;
  bool has_common_ = false;
  const char* strings_ = nullptr;
  const std::int8_t* codes_ = nullptr;
  // Open addressing, a power of two in size: the top 32 bits of the word's hash above the word
  // index + 1, or 0 for an empty slot. The hash bits spare most string comparisons.
  std::vector<std::uint64_t> slots_;
  std::string fingerprint_;
};

}  // namespace zorv::embedderd
