#pragma once
// The persistent embedding cache: one table "embedding_cache" in its own file that maps a 33-byte
// key (quality byte + SHA-256 of the text) to the vector as little-endian 32-bit floats. It is an
// accelerator only: batch reads and writes never fail, they log a warning and carry on.
//
// Reads of texts never cached skip the file: a filter of every key the cache holds (built from
// the file's keys when it opens, in the background) tells them apart from most cached ones. The
// cache therefore assumes it is the only writer of its file.
//
// Writes are grouped. A batch written goes to an in-memory table of pending entries, which reads
// see at once; a writer thread of the cache puts the pending entries into the file in one
// transaction when enough have gathered or the oldest has waited long enough. Keys are hashes, so
// every batch touches pages all over the key index: one commit for many batches writes each page
// once instead of once per batch, and requests no longer wait for the cache's commit. Closing the
// cache writes what is pending; a crash can lose the entries of the last moments, which only
// costs their recomputation.
//
// Thread safety: shared by all requests; each batch read is one read transaction.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/recent_map.h"
#include "protocol/quality.h"
#include "tstore/database.h"

namespace zorv::embedder::storage {

using CacheKey = std::array<std::uint8_t, 33>;
class KeyFilter;

// Byte 0: the quality level as given; bytes 1-32: SHA-256 of the text's bytes, unnormalised.
CacheKey cache_key(protocol::QualityLevel quality, std::string_view text);

// One vector to store, with the text it embeds.
struct CacheEntry {
  std::string_view text;
  std::span<const float> vector;
};

// What `EmbeddingCache::adopt_model` did.
struct ModelAdoption {
  bool changed = false;       // the model differed, and the cache was emptied
  std::string previous;       // the model recorded before (empty: none)
  std::uint64_t removed = 0;  // entries removed
};

struct EmbeddingCacheOptions {
  // Pending entries are written once they hold this many bytes of vectors (about 10,000 vectors
  // of 384 dimensions)... A group rewrites most pages of the key index whatever its size, so
  // larger groups write fewer bytes per entry.
  std::size_t group_bytes = 16u << 20;
  // ...or once the oldest of them has waited this long.
  std::chrono::milliseconds max_delay{500};
  // A batch that finds this many bytes pending waits until they are being written, so a disk
  // slower than the daemon cannot make the pending table grow without limit.
  std::size_t max_pending_bytes = 64u << 20;
  // The most that the file's pages in use may hold (0: no limit). Past it, the writer thread
  // evicts entries after writing a group, until they hold 90% of it: the entries inserted
  // longest ago first, except those read since they were inserted or last spared, which are
  // spared once more and become the newest (CLOCK in insertion order, close to least recently
  // used). Requests never wait for an eviction.
  std::uint64_t max_bytes = 0;
  // Entries looked at per step of an eviction.
  std::size_t evict_batch = 1024;
};

// What the cache did since it was opened.
struct CacheCounters {
  std::uint64_t hits = 0;       // texts found (pending or in the file)
  std::uint64_t misses = 0;     // texts not found
  std::uint64_t evictions = 0;  // entries removed to stay within max_bytes
};

class EmbeddingCache {
 public:
  // Creates the parent directory when needed, opens (or creates) the file and its table.
  // Errors: "Failed to create cache directory: \"<dir>\"" or "Failed to open embedding cache:
  // \"<path>\"", each with its cause; a failure to create the table is the table store's error.
  static Result<std::shared_ptr<EmbeddingCache>> open(const std::filesystem::path& path,
                                                      EmbeddingCacheOptions options = {});

  // Writes the pending entries.
  ~EmbeddingCache();
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // One entry per text, in order; nullopt is a miss. A stored value of n bytes gives n / 4 floats.
  std::vector<std::optional<std::vector<float>>> get_batch(
      protocol::QualityLevel quality, std::span<const std::string> texts) const;
  std::vector<std::optional<std::vector<float>>> get_batch(
      protocol::QualityLevel quality, std::span<const std::string_view> texts) const;
  // The vector of `text` when it is pending or was read recently, or nullopt; touches no file, so
  // it may run on an event loop. A vector found counts as a hit; none found counts nothing.
  std::optional<std::vector<float>> get_recent(protocol::QualityLevel quality,
                                               std::string_view text) const EXCLUDES(mu_);
  // Stores every entry, replacing earlier values; readers see them at once, the file soon after.
  // Waits only when too much is pending (see `EmbeddingCacheOptions`). Entries made by a `model`
  // other than the cache's are dropped; an empty `model` (or cache model) means unknown and is
  // taken.
  void put_batch(protocol::QualityLevel quality, std::span<const CacheEntry> items,
                 std::string_view model = {});
  // Writes the pending entries now and returns when they are in the file.
  void flush();
  // Returns once the filter of the file's keys is built (or its build failed or stopped).
  void wait_for_filter() const { filter_built_.wait(); }

  // Number of entries, pending ones written first; 0 when it cannot be read.
  std::uint64_t count();
  // Size of the database file and its write-ahead log as the file system reports them, pending
  // entries written first; 0 when unknown.
  std::uint64_t size_bytes();
  CacheCounters counters() const;
  std::uint64_t max_bytes() const { return options_.max_bytes; }
  // What the file's pages in use hold (the measure that `max_bytes` limits); 0 when unknown.
  std::uint64_t live_bytes() const { return db_.used_bytes().value_or(0); }
  // Evicts entries while the live bytes exceed `max_bytes` (see the options). The writer thread
  // runs it after each group it writes; tests call it to know that it ran.
  void enforce_limit() EXCLUDES(write_mu_, mu_);
  // Removes every entry, pending ones included; returns how many were removed.
  Result<std::uint64_t> clear();

  // The identity of the model whose vectors the cache holds (its own table in the file); empty
  // when none was recorded.
  std::string model() const;
  // Makes `model` the cache's model. When it differs from the recorded one (or none was recorded)
  // every entry is removed first, pending ones included, so that vectors of two models never
  // mix; an empty `model` (unknown) changes nothing.
  Result<ModelAdoption> adopt_model(std::string_view model);

  const std::filesystem::path& path() const { return path_; }

 private:
  // SHA-256 bytes are already evenly spread: eight of them make the hash.
  struct KeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, key.data() + 1, sizeof h);
      return h ^ key[0];
    }
  };
  // Key to the stored bytes of the vector.
  using EntryMap = std::unordered_map<CacheKey, std::string, KeyHash>;

  EmbeddingCache(std::filesystem::path path, tstore::Database db, EmbeddingCacheOptions options);
  template <class S>
  std::vector<std::optional<std::vector<float>>> get_batch_of(protocol::QualityLevel quality,
                                                              std::span<const S> texts) const;
  void writer_loop();
  // Adds every key of the file to `filter_` and then lets readers use it; stops early (leaving it
  // unused) when the cache closes or the file cannot be read.
  void build_filter();
  // Takes the pending entries and writes them in one transaction; held in `writing_` until the
  // commit, so readers keep seeing them.
  void write_pending() EXCLUDES(write_mu_, mu_);
  // Notes that the file's entries under `keys` were read, so that an eviction spares them once.
  void mark_used(std::span<const CacheKey> keys) const EXCLUDES(mu_);
  void count_hits(const std::vector<std::optional<std::vector<float>>>& found) const;

  std::filesystem::path path_;
  tstore::Database db_;
  const EmbeddingCacheOptions options_;

  // Held by whoever writes a group or clears the table, so a group taken before a clear cannot
  // land after it. Taken before `mu_`.
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  // Guards the members below.
  mutable Mutex mu_;
  std::condition_variable writer_wake_;
  std::condition_variable room_;
  EntryMap pending_ GUARDED_BY(mu_);
  std::size_t pending_bytes_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point first_pending_at_ GUARDED_BY(mu_);
  std::string model_ GUARDED_BY(mu_);
  // Keys (their first eight hash bytes) read since they were inserted or last spared, at most
  // kMaxUsedKeys of them; only kept with a limit.
  mutable std::unordered_set<std::uint64_t> used_ GUARDED_BY(mu_);
  // Vectors read from the file lately, so that a query asked again needs no read transaction.
  // Emptied, and its generation bumped, whenever the file's entries stop being valid as a whole
  // (a clear, a model switch): a read that began before that keeps nothing.
  mutable RecentMap<CacheKey, std::vector<float>, KeyHash> recent_ GUARDED_BY(mu_){
      kRecentBudgetBytes};
  std::uint64_t recent_generation_ GUARDED_BY(mu_) = 0;
  static constexpr std::size_t kRecentBudgetBytes = std::size_t{16} << 20;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> evictions_{0};
  // The group being written; read-only until its commit ends. It changes under both `write_mu_`
  // and `mu_`, so either one is enough to read it: the writer reads it under `write_mu_` alone,
  // the readers of pending entries under `mu_` alone, each through its accessor below.
  EntryMap writing_ GUARDED_BY(write_mu_) GUARDED_BY(mu_);
  const EntryMap& writing_for_writer() const REQUIRES(write_mu_) NO_THREAD_SAFETY_ANALYSIS {
    return writing_;
  }
  const EntryMap& writing_for_readers() const REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    return writing_;
  }
  // Set under `mu_`, so waiters on the condition variables see it; the filter's build, which
  // holds no lock, reads it too.
  std::atomic<bool> stopping_{false};

  // Every key put since opening and, once `filter_ready_`, every key of the file. Added to under
  // `mu_`; read without it.
  std::unique_ptr<KeyFilter> filter_;
  std::atomic<bool> filter_ready_{false};
  mutable std::latch filter_built_{1};

  std::thread writer_;  // last: started once everything else is built
};

}  // namespace zorv::embedder::storage
