#include "embedder/storage/embedding_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "embedder/storage/debug_quote.h"

namespace zorv::embedder::storage {
namespace {

constexpr tstore::TableDef<tstore::Bytes, tstore::Bytes> kTable{"embedding_cache"};

std::shared_ptr<spdlog::logger> logger() {
  return zorv::log::get("zorv::embedder::storage");
}

std::string_view key_view(const CacheKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

std::string encode(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (std::size_t b = 0; b < 4; ++b)
      out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> decode(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      bits |= std::uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
    }
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace

CacheKey cache_key(QualityLevel quality, std::string_view text) {
  CacheKey key{};
  key[0] = quality;
  unsigned int size = 0;
  // SHA-256 cannot fail for in-memory input; a zero digest would only ever cost cache hits.
  (void)EVP_Digest(text.data(), text.size(), key.data() + 1, &size, EVP_sha256(), nullptr);
  return key;
}

Result<std::shared_ptr<EmbeddingCache>> EmbeddingCache::open(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail("Failed to create cache directory: " + debug_quote(parent), system_error("", ec));
    }
  }
  // The cache can be rebuilt, so commits need not wait for the disk to confirm them.
  auto db = tstore::Database::open(path, tstore::Options{tstore::Durability::Normal});
  if (!db) return fail("Failed to open embedding cache: " + debug_quote(path), db.error());
  auto txn = db->begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_RETURN_IF_ERROR(txn->open_table(kTable));
  ZORV_RETURN_IF_ERROR(txn->commit());
  return std::shared_ptr<EmbeddingCache>(new EmbeddingCache(path, std::move(*db)));
}

template <class S>
std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch_of(
    QualityLevel quality, std::span<const S> texts) const {
  std::vector<std::optional<std::vector<float>>> out(texts.size());
  auto txn = db_.begin_read();
  if (!txn) {
    logger()->warn("Embedding cache read failed: {}", txn.error().chain());
    return out;
  }
  auto table = txn->open_table(kTable);
  if (!table) {
    logger()->warn("Embedding cache table open failed: {}", table.error().chain());
    return out;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto found = table->get(key_view(cache_key(quality, texts[i])));
    if (found && *found) out[i] = decode(**found);
  }
  return out;
}

std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch(
    QualityLevel quality, std::span<const std::string> texts) const {
  return get_batch_of(quality, texts);
}

std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch(
    QualityLevel quality, std::span<const std::string_view> texts) const {
  return get_batch_of(quality, texts);
}

void EmbeddingCache::put_batch(QualityLevel quality, std::span<const CacheEntry> items) {
  auto txn = db_.begin_write();
  if (!txn) {
    logger()->warn("Embedding cache write failed: {}", txn.error().chain());
    return;
  }
  auto table = txn->open_table(kTable);
  if (!table) {
    logger()->warn("Embedding cache table open for write failed: {}", table.error().chain());
    return;
  }
  // Keys are hashes, so a batch lands all over the key index; inserting in key order walks it
  // front to back instead of jumping between its pages. A stable sort keeps repeated texts in
  // their order, so the later one still wins.
  std::vector<std::pair<CacheKey, std::size_t>> order(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order[i] = {cache_key(quality, items[i].text), i};
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, i] : order) {
    auto inserted = table->insert(key_view(key), encode(items[i].vector));
    if (!inserted) logger()->warn("Embedding cache insert failed: {}", inserted.error().chain());
  }
  if (auto committed = txn->commit(); !committed) {
    logger()->warn("Embedding cache commit failed: {}", committed.error().chain());
  }
}

std::uint64_t EmbeddingCache::count() const {
  auto txn = db_.begin_read();
  if (!txn) return 0;
  auto table = txn->open_table(kTable);
  if (!table) return 0;
  return table->count().value_or(0);
}

std::uint64_t EmbeddingCache::size_bytes() const {
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Result<std::uint64_t> EmbeddingCache::clear() {
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto table = txn->open_table(kTable);
  if (!table) return std::unexpected(table.error());
  std::vector<std::string> keys;
  ZORV_RETURN_IF_ERROR(
      table->scan([&](std::string_view key, std::string_view) { keys.emplace_back(key); }));
  for (const auto& key : keys) ZORV_RETURN_IF_ERROR(table->remove(key));
  ZORV_RETURN_IF_ERROR(txn->commit());
  return keys.size();
}

}  // namespace zorv::embedder::storage
