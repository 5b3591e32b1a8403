/*
 * Lays out a complete word vector file in a string and writes strings to disk. The section offsets
 * are computed first, each from the end of the one before, then the header and the common
 * component are filled in, and one pass over the words fills the remaining sections. Nothing is
 * validated, so a test can also build files that the reader must refuse.
 */
#pragma once
// Writes small word vector files in the daemon's format for tests (word_vectors.h describes it).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorv::embedderd::testing {

struct TestWord {
  std::string word;
  std::uint32_t rank = 0;
  // Needs at least `dims` components, since the code loop reads that many.
  std::vector<float> vector;
};

// The bytes of a model file holding `words` (given sorted) and the common component `common`
// (all zeros: none).
inline std::string model_file_bytes(std::uint32_t dims, const std::vector<TestWord>& words,
                                    const std::vector<float>& common) {
  // Rounds up to a multiple of 8: 76 becomes 80, and 80 stays 80.
  auto align8 = [](std::size_t n) { return (n + 7) & ~std::size_t{7}; };
  auto put = [](std::string& out, std::size_t at, const void* p, std::size_t n) {
    std::memcpy(out.data() + at, p, n);
  };
  const auto count = static_cast<std::uint32_t>(words.size());
  std::uint64_t string_bytes = 0;
  for (const auto& w : words) string_bytes += w.word.size();
  const std::size_t ranks_at = align8(64 + 4 * count);
  const std::size_t scales_at = align8(ranks_at + 4 * count);
  const std::size_t common_at = align8(scales_at + 4 * count);
  const std::size_t strings_at = align8(common_at + 4 * dims);
  const std::size_t codes_at = align8(strings_at + string_bytes);
  // Zero-filled, so padding and reserved fields need no writes.
  std::string out(codes_at + std::size_t{count} * dims, '\0');
  std::memcpy(out.data(), "ZORVWVEC", 8);
  const std::uint32_t version = 1;
  put(out, 8, &version, 4);
  put(out, 12, &dims, 4);
  put(out, 16, &count, 4);
  put(out, 24, &string_bytes, 8);
  put(out, common_at, common.data(), 4 * dims);
  std::uint32_t end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& w = words[i];
    put(out, strings_at + end, w.word.data(), w.word.size());
    end += static_cast<std::uint32_t>(w.word.size());
    // Written after the word's length is added, so the ends of "apple" and "car" are 5 and 8.
    put(out, 64 + 4 * i, &end, 4);
    put(out, ranks_at + 4 * i, &w.rank, 4);
    // The largest magnitude maps to code 127, which keeps the codes within -127..127. An all-zero
    // vector gets scale 0 and zero codes, avoiding a division by zero.
    float max = 0.0F;
    for (float x : w.vector) max = std::max(max, std::fabs(x));
    float scale = max / 127.0F;
    put(out, scales_at + 4 * i, &scale, 4);
    for (std::uint32_t d = 0; d < dims; ++d) {
      auto code = static_cast<std::int8_t>(scale > 0 ? std::lround(w.vector[d] / scale) : 0);
      put(out, codes_at + std::size_t{i} * dims + d, &code, 1);
    }
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the file can be opened on return.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zorv::embedderd::testing
