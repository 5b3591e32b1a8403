#pragma once
// A Bloom filter over embedding-cache keys. "No" is certain: the key was never added. "Maybe"
// needs a look in the file. Keys are SHA-256 digests, so their own bytes serve as the hashes.
// Sized for a number of keys at about 1% false positives; past that it answers "maybe" more
// often, which costs lookups, never a wrong answer.
//
// Thread safety: `add` and `may_contain` may run at once from any threads; a key added before
// a `may_contain` that happens after it (through a lock, say) is always found. `reset` must not
// race with `add` of keys that should stay.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "embedder/storage/embedding_cache.h"

namespace zorv::embedder::storage {

class KeyFilter {
 public:
  explicit KeyFilter(std::size_t capacity);

  void add(const CacheKey& key) noexcept;
  bool may_contain(const CacheKey& key) const noexcept;
  // Forgets every key.
  void reset() noexcept;

 private:
  std::uint64_t bits_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

}  // namespace zorv::embedder::storage
