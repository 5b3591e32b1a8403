#include "embedder/storage/embedding_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "base/thread_priority.h"
#include "embedder/storage/debug_quote.h"
#include "embedder/storage/key_filter.h"

namespace zorv::embedder::storage {
namespace {

constexpr tstore::TableDef<tstore::Bytes, tstore::Bytes> kTable{"embedding_cache"};
// The identity of the model whose vectors the cache holds, under the key "model".
constexpr tstore::TableDef<tstore::Text, tstore::Text> kModelTable{"embedding_cache_model"};
constexpr std::string_view kModelKey = "model";

std::shared_ptr<spdlog::logger> logger() {
  return zorv::log::get("zorv::embedder::storage");
}

std::string_view key_view(const CacheKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The part of a key that marks it as used: eight bytes of its hash (and the quality byte).
std::uint64_t used_mark(std::string_view key) {
  std::uint64_t mark = 0;
  std::memcpy(&mark, key.data() + 1, std::min<std::size_t>(8, key.size() - 1));
  return mark ^ static_cast<unsigned char>(key[0]);
}

// About what a row costs besides its key and value in the file: the rowid, the record header and
// the key index's entry.
constexpr std::uint64_t kRowOverhead = 48;
// Bounds the memory of the used marks (about 40 bytes each).
constexpr std::size_t kMaxUsedKeys = 1u << 20;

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

CacheKey cache_key(protocol::QualityLevel quality, std::string_view text) {
  CacheKey key{};
  key[0] = quality;
  // A digest context per thread, with the algorithm looked up once: `EVP_Digest` looks it up and
  // allocates a context at every call, which costs twice the hashing of a short text.
  struct Sha256 {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Sha256() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local Sha256 sha;
  unsigned int size = 0;
  if (sha.md != nullptr && sha.ctx != nullptr && EVP_DigestInit_ex(sha.ctx, sha.md, nullptr) == 1 &&
      EVP_DigestUpdate(sha.ctx, text.data(), text.size()) == 1 &&
      EVP_DigestFinal_ex(sha.ctx, key.data() + 1, &size) == 1) {
    return key;
  }
  // SHA-256 cannot fail for in-memory input; a zero digest would only ever cost cache hits.
  (void)EVP_Digest(text.data(), text.size(), key.data() + 1, &size, EVP_sha256(), nullptr);
  return key;
}

Result<std::shared_ptr<EmbeddingCache>> EmbeddingCache::open(const std::filesystem::path& path,
                                                             EmbeddingCacheOptions options) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail("Failed to create cache directory: " + debug_quote(parent), system_error("", ec));
    }
  }
  // The cache can be rebuilt, so commits need not wait for the disk to confirm them.
  // Its key index is read and written all over at every batch, so its pages stay cached.
  auto db = tstore::Database::open(path, tstore::Options{.durability = tstore::Durability::Normal,
                                                         .reader_cache_bytes = 32u << 20,
                                                         .keep_writer_cache_bytes = 64u << 20,
                                                         .checkpoint_bytes = 96u << 20});
  if (!db) return fail("Failed to open embedding cache: " + debug_quote(path), db.error());
  auto txn = db->begin_write();
  if (!txn) return std::unexpected(txn.error());
  ZORV_RETURN_IF_ERROR(txn->open_table(kTable));
  auto models = txn->open_table(kModelTable);
  if (!models) return std::unexpected(models.error());
  auto model = models->get(kModelKey);
  if (!model) return std::unexpected(model.error());
  ZORV_RETURN_IF_ERROR(txn->commit());
  std::shared_ptr<EmbeddingCache> cache(new EmbeddingCache(path, std::move(*db), options));
  if (*model) {
    MutexLock lock(cache->mu_);
    cache->model_ = std::move(**model);
  }
  return cache;
}

EmbeddingCache::EmbeddingCache(std::filesystem::path path, tstore::Database db,
                               EmbeddingCacheOptions options)
    : path_(std::move(path)), db_(std::move(db)), options_(options) {
  // Sized for the entries a file of this size can hold (a vector of 128 floats takes 512 bytes),
  // at least a million: 1.2 MB.
  std::error_code ec;
  const auto file_bytes = std::filesystem::file_size(path_, ec);
  filter_ = std::make_unique<KeyFilter>(std::max<std::size_t>(
      std::size_t{1} << 20, ec ? 0 : static_cast<std::size_t>(file_bytes / 512)));
  writer_ = std::thread([this] { writer_loop(); });
}

EmbeddingCache::~EmbeddingCache() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  writer_wake_.notify_one();
  writer_.join();
  try {
    write_pending();
  } catch (const std::exception& e) {
    logger()->warn("Embedding cache write failed: {}", e.what());
  }
}

void EmbeddingCache::writer_loop() {
  // Nobody waits for this thread, so under full load it takes what the requests leave (the
  // pending table's bound stops it from falling behind for good).
  thread_priority::lower_this_thread(10);
  try {
    build_filter();
  } catch (const std::exception& e) {
    // Out of memory, say: the filter stays unused and every lookup reads the file.
    logger()->warn("Embedding cache read failed: {}", e.what());
  }
  filter_built_.count_down();
  UniqueLock lock(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      writer_wake_.wait(lock.native());
      continue;
    }
    const auto due = first_pending_at_ + options_.max_delay;
    const bool full = pending_bytes_ >= std::min(options_.group_bytes, options_.max_pending_bytes);
    if (!full && std::chrono::steady_clock::now() < due) {
      writer_wake_.wait_until(lock.native(), due);
      continue;
    }
    lock.unlock();
    try {
      write_pending();
      enforce_limit();
    } catch (const std::exception& e) {
      // Out of memory, say: the entries are dropped, which only costs their recomputation.
      logger()->warn("Embedding cache write failed: {}", e.what());
      // The group changes only under both locks: a flush on another thread may be reading it.
      MutexLock writing(write_mu_);
      MutexLock clear(mu_);
      writing_.clear();
    }
    lock.lock();
  }
}

void EmbeddingCache::build_filter() {
  auto txn = db_.begin_read();
  if (!txn) {
    logger()->warn("Embedding cache read failed: {}", txn.error().chain());
    return;
  }
  auto table = txn->open_table(kTable);
  if (!table) {
    logger()->warn("Embedding cache table open failed: {}", table.error().chain());
    return;
  }
  auto scanned = table->scan_keys_from(std::string_view{}, [&](std::string_view bytes) {
    // A key of another length is never looked up.
    if (CacheKey key; bytes.size() == key.size()) {
      std::memcpy(key.data(), bytes.data(), key.size());
      filter_->add(key);
    }
    return !stopping_.load(std::memory_order_relaxed);
  });
  if (!scanned) {
    logger()->warn("Embedding cache read failed: {}", scanned.error().chain());
    return;
  }
  if (!stopping_) filter_ready_.store(true, std::memory_order_release);
}

void EmbeddingCache::write_pending() {
  MutexLock writing(write_mu_);
  {
    MutexLock lock(mu_);
    if (pending_.empty()) return;
    writing_.swap(pending_);
    pending_bytes_ = 0;
  }
  room_.notify_all();
  // Keys are hashes, so a group lands all over the key index; inserting in key order walks it
  // front to back instead of jumping between its pages.
  std::vector<const EntryMap::value_type*> order;
  const EntryMap& group = writing_for_writer();
  order.reserve(group.size());
  for (const auto& entry : group) order.push_back(&entry);
  std::ranges::sort(order, {}, [](const auto* entry) -> const CacheKey& { return entry->first; });

  if (auto txn = db_.begin_write(); !txn) {
    logger()->warn("Embedding cache write failed: {}", txn.error().chain());
  } else if (auto table = txn->open_table(kTable); !table) {
    logger()->warn("Embedding cache table open for write failed: {}", table.error().chain());
  } else {
    for (const auto* entry : order) {
      auto inserted = table->insert(key_view(entry->first), entry->second);
      if (!inserted) logger()->warn("Embedding cache insert failed: {}", inserted.error().chain());
    }
    if (auto committed = txn->commit(); !committed) {
      logger()->warn("Embedding cache commit failed: {}", committed.error().chain());
    }
  }
  MutexLock lock(mu_);
  writing_.clear();
}

void EmbeddingCache::flush() {
  write_pending();
}

void EmbeddingCache::mark_used(std::span<const CacheKey> keys) const {
  if (options_.max_bytes == 0 || keys.empty()) return;
  MutexLock lock(mu_);
  for (const auto& key : keys) {
    if (used_.size() >= kMaxUsedKeys) break;
    used_.insert(used_mark(key_view(key)));
  }
}

void EmbeddingCache::enforce_limit() {
  if (options_.max_bytes == 0) return;
  MutexLock writing(write_mu_);
  auto used = db_.used_bytes();
  if (!used || *used <= options_.max_bytes) return;
  const std::uint64_t goal = *used - options_.max_bytes / 10 * 9;
  auto txn = db_.begin_write();
  if (!txn) {
    logger()->warn("Embedding cache eviction failed: {}", txn.error().chain());
    return;
  }
  auto table = txn->open_table(kTable);
  if (!table) {
    logger()->warn("Embedding cache eviction failed: {}", table.error().chain());
    return;
  }
  // Each entry is looked at once at most: a spared one goes behind all the others.
  const std::uint64_t entries = table->count().value_or(0);
  std::uint64_t looked_at = 0;
  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  std::vector<std::pair<std::string, std::string>> rows;
  while (freed < goal && looked_at < entries) {
    rows.clear();
    auto scanned =
        table->scan_oldest(options_.evict_batch, [&](std::string_view k, std::string_view v) {
          rows.emplace_back(k, v);
          return true;
        });
    if (!scanned || rows.empty()) break;
    std::vector<bool> spare(rows.size(), false);
    {
      MutexLock lock(mu_);
      for (std::size_t i = 0; i < rows.size(); ++i)
        spare[i] = used_.erase(used_mark(rows[i].first)) > 0;
    }
    for (std::size_t i = 0; i < rows.size() && freed < goal; ++i) {
      ++looked_at;
      const auto& [key, value] = rows[i];
      if (!table->remove(key)) break;
      if (spare[i]) {
        // Inserted again: the newest entry now.
        if (!table->insert(key, value)) break;
      } else {
        freed += key.size() + value.size() + kRowOverhead;
        ++evicted;
      }
    }
  }
  if (auto committed = txn->commit(); !committed) {
    logger()->warn("Embedding cache eviction failed: {}", committed.error().chain());
    return;
  }
  evictions_.fetch_add(evicted, std::memory_order_relaxed);
  logger()->debug("Embedding cache: evicted {} entries ({} bytes) to stay within {} bytes", evicted,
                  freed, options_.max_bytes);
}

CacheCounters EmbeddingCache::counters() const {
  return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
          evictions_.load(std::memory_order_relaxed)};
}

void EmbeddingCache::count_hits(const std::vector<std::optional<std::vector<float>>>& found) const {
  std::uint64_t hits = 0;
  for (const auto& f : found) hits += f.has_value() ? 1 : 0;
  hits_.fetch_add(hits, std::memory_order_relaxed);
  misses_.fetch_add(found.size() - hits, std::memory_order_relaxed);
}

// What a recent vector costs beyond its floats: its key, the map's node and the vector itself.
constexpr std::size_t kRecentEntryOverhead = 96;

template <class S>
std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch_of(
    protocol::QualityLevel quality, std::span<const S> texts) const {
  std::vector<std::optional<std::vector<float>>> out(texts.size());
  std::vector<CacheKey> keys(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) keys[i] = cache_key(quality, texts[i]);
  // Pending entries first. One that is not pending now was either written before the read
  // transaction below starts, or never put.
  std::vector<std::size_t> in_file;
  // Keys found among the recent vectors: read from the file earlier, so noted as used like it.
  std::vector<CacheKey> recent;
  std::uint64_t recent_generation = 0;
  {
    MutexLock lock(mu_);
    recent_generation = recent_generation_;
    const EntryMap& writing = writing_for_readers();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = pending_.find(keys[i]);
      if (it == pending_.end() && (it = writing.find(keys[i])) == writing.end()) {
        if (const auto* vector = recent_.find(keys[i])) {
          out[i] = *vector;
          recent.push_back(keys[i]);
        } else {
          in_file.push_back(i);
        }
      } else {
        out[i] = decode(it->second);
      }
    }
  }
  if (!recent.empty()) mark_used(recent);
  // A key the filter has never seen is not in the file.
  if (filter_ready_.load(std::memory_order_acquire)) {
    std::erase_if(in_file, [&](std::size_t i) { return !filter_->may_contain(keys[i]); });
  }
  if (in_file.empty()) {
    count_hits(out);
    return out;
  }
  // In key order, so that consecutive lookups walk the key index front to back.
  std::ranges::sort(in_file, {}, [&](std::size_t i) -> const CacheKey& { return keys[i]; });
  auto txn = db_.begin_read();
  if (!txn) {
    logger()->warn("Embedding cache read failed: {}", txn.error().chain());
    count_hits(out);
    return out;
  }
  auto table = txn->open_table(kTable);
  if (!table) {
    logger()->warn("Embedding cache table open failed: {}", table.error().chain());
    count_hits(out);
    return out;
  }
  std::vector<CacheKey> read;
  std::vector<std::size_t> read_at;
  for (const std::size_t i : in_file) {
    auto found = table->get(key_view(keys[i]));
    if (found && *found) {
      out[i] = decode(**found);
      read.push_back(keys[i]);
      read_at.push_back(i);
    }
  }
  if (!read_at.empty()) {
    MutexLock lock(mu_);
    // Unless the file's entries were all dropped since this read began.
    if (recent_generation == recent_generation_) {
      for (const std::size_t i : read_at) {
        recent_.put(keys[i], *out[i], out[i]->size() * sizeof(float) + kRecentEntryOverhead);
      }
    }
  }
  mark_used(read);
  count_hits(out);
  return out;
}

std::optional<std::vector<float>> EmbeddingCache::get_recent(protocol::QualityLevel quality,
                                                             std::string_view text) const {
  const CacheKey key = cache_key(quality, text);
  std::optional<std::vector<float>> out;
  bool from_file = false;  // read from the file earlier: noted as used, as get_batch does
  {
    MutexLock lock(mu_);
    const EntryMap& writing = writing_for_readers();
    auto it = pending_.find(key);
    if (it != pending_.end() || (it = writing.find(key)) != writing.end()) {
      out = decode(it->second);
    } else if (const auto* vector = recent_.find(key)) {
      out = *vector;
      from_file = true;
    }
  }
  if (from_file) mark_used(std::span<const CacheKey>(&key, 1));
  if (out) hits_.fetch_add(1, std::memory_order_relaxed);
  return out;
}

std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch(
    protocol::QualityLevel quality, std::span<const std::string> texts) const {
  return get_batch_of(quality, texts);
}

std::vector<std::optional<std::vector<float>>> EmbeddingCache::get_batch(
    protocol::QualityLevel quality, std::span<const std::string_view> texts) const {
  return get_batch_of(quality, texts);
}

void EmbeddingCache::put_batch(protocol::QualityLevel quality, std::span<const CacheEntry> items,
                               std::string_view model) {
  if (items.empty()) return;
  std::vector<std::pair<CacheKey, std::string>> encoded;
  encoded.reserve(items.size());
  for (const auto& item : items)
    encoded.emplace_back(cache_key(quality, item.text), encode(item.vector));
  UniqueLock lock(mu_);
  room_.wait(lock.native(), [&]() REQUIRES(mu_) {
    return stopping_ || pending_bytes_ < options_.max_pending_bytes;
  });
  // Vectors of a model the cache no longer holds (computed before a switch, put after it).
  if (!model.empty() && !model_.empty() && model != model_) return;
  const bool was_empty = pending_.empty();
  if (was_empty) first_pending_at_ = std::chrono::steady_clock::now();
  // In batch order, so of a text given twice the later vector wins.
  for (auto& [key, bytes] : encoded) {
    filter_->add(key);
    recent_.erase(key);
    auto [it, inserted] = pending_.try_emplace(key);
    if (!inserted) pending_bytes_ -= it->second.size();
    pending_bytes_ += bytes.size();
    it->second = std::move(bytes);
  }
  const bool full = pending_bytes_ >= std::min(options_.group_bytes, options_.max_pending_bytes);
  lock.unlock();
  if (was_empty || full) writer_wake_.notify_one();
}

std::uint64_t EmbeddingCache::count() {
  flush();
  auto txn = db_.begin_read();
  if (!txn) return 0;
  auto table = txn->open_table(kTable);
  if (!table) return 0;
  return table->count().value_or(0);
}

std::uint64_t EmbeddingCache::size_bytes() {
  flush();
  // The write-ahead log holds the latest groups until a checkpoint copies them into the file.
  return db_.disk_bytes();
}

Result<std::uint64_t> EmbeddingCache::clear() {
  flush();
  MutexLock writing(write_mu_);
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto table = txn->open_table(kTable);
  if (!table) return std::unexpected(table.error());
  auto removed = table->remove_all();
  if (!removed) return std::unexpected(removed.error());
  ZORV_RETURN_IF_ERROR(txn->commit());
  // The file is empty: the filter keeps only what is pending (put since the flush above).
  MutexLock lock(mu_);
  filter_->reset();
  for (const auto& entry : pending_) filter_->add(entry.first);
  used_.clear();
  recent_.clear();
  ++recent_generation_;
  return *removed;
}

std::string EmbeddingCache::model() const {
  MutexLock lock(mu_);
  return model_;
}

Result<ModelAdoption> EmbeddingCache::adopt_model(std::string_view model) {
  ModelAdoption out;
  if (model.empty()) return out;
  // Held throughout, so no group is written meanwhile; puts go on into the pending table and are
  // dropped below, or refused once the new model is in place.
  MutexLock writing(write_mu_);
  std::uint64_t pending = 0;
  {
    MutexLock lock(mu_);
    out.previous = model_;
    if (model_ == model) return out;
    pending = pending_.size();
  }
  auto txn = db_.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto table = txn->open_table(kTable);
  if (!table) return std::unexpected(table.error());
  auto models = txn->open_table(kModelTable);
  if (!models) return std::unexpected(models.error());
  // A cache that records no model holds vectors of an unknown one: emptied as well.
  auto removed = table->remove_all();
  if (!removed) return std::unexpected(removed.error());
  ZORV_RETURN_IF_ERROR(models->insert(kModelKey, model));
  ZORV_RETURN_IF_ERROR(txn->commit());
  {
    MutexLock lock(mu_);
    out.removed = *removed + std::max<std::uint64_t>(pending, pending_.size());
    pending_.clear();
    pending_bytes_ = 0;
    filter_->reset();
    used_.clear();
    recent_.clear();
    ++recent_generation_;
    model_ = std::string(model);
  }
  room_.notify_all();
  out.changed = true;
  return out;
}

}  // namespace zorv::embedder::storage
