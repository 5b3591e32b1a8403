#pragma once
// The persistent embedding cache: one table "embedding_cache" in its own file that maps a 33-byte
// key (quality byte + SHA-256 of the text) to the vector as little-endian 32-bit floats. It is an
// accelerator only: batch reads and writes never fail, they log a warning and carry on.
//
// Thread safety: shared by all requests; each batch read is one read transaction, each batch
// write one write transaction (writers wait for each other).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embedder/quality.h"
#include "tstore/database.h"

namespace zorv::embedder::storage {

using CacheKey = std::array<std::uint8_t, 33>;

// Byte 0: the quality level as given; bytes 1-32: SHA-256 of the text's bytes, unnormalised.
CacheKey cache_key(QualityLevel quality, std::string_view text);

// One vector to store, with the text it embeds.
struct CacheEntry {
  std::string_view text;
  std::span<const float> vector;
};

class EmbeddingCache {
 public:
  // Creates the parent directory when needed, opens (or creates) the file and its table.
  // Errors: "Failed to create cache directory: \"<dir>\"" or "Failed to open embedding cache:
  // \"<path>\"", each with its cause; a failure to create the table is the table store's error.
  static Result<std::shared_ptr<EmbeddingCache>> open(const std::filesystem::path& path);

  // One entry per text, in order; nullopt is a miss. A stored value of n bytes gives n / 4 floats.
  std::vector<std::optional<std::vector<float>>> get_batch(
      QualityLevel quality, std::span<const std::string> texts) const;
  std::vector<std::optional<std::vector<float>>> get_batch(
      QualityLevel quality, std::span<const std::string_view> texts) const;
  // Stores every entry in one transaction, replacing earlier values.
  void put_batch(QualityLevel quality, std::span<const CacheEntry> items);

  // Number of entries; 0 when it cannot be read.
  std::uint64_t count() const;
  // Size of the database file as the file system reports it; 0 when unknown.
  std::uint64_t size_bytes() const;
  // Removes every entry; returns how many were removed.
  Result<std::uint64_t> clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  EmbeddingCache(std::filesystem::path path, tstore::Database db)
      : path_(std::move(path)), db_(std::move(db)) {}
  template <class S>
  std::vector<std::optional<std::vector<float>>> get_batch_of(QualityLevel quality,
                                                              std::span<const S> texts) const;

  std::filesystem::path path_;
  tstore::Database db_;
};

}  // namespace zorv::embedder::storage
