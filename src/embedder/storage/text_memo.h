#pragma once
// The stored texts of a namespace's recent search hits, kept in memory so that a repeated search
// answers without a read transaction. Entries are valid for one generation of the store: every
// write bumps the generation after its commit, and a lookup in a newer generation finds nothing.
// A reader notes the generation before its read transaction and keeps what it read only when no
// write ended meanwhile, so an entry never holds a text older than the last finished write.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/recent_map.h"

namespace zorv::embedder::storage {

class TextMemo {
 public:
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{4} << 20;

  explicit TextMemo(std::size_t budget_bytes = kDefaultBudgetBytes) : texts_(budget_bytes) {}

  // The generation to pass to `remember`, read before the read transaction begins.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Called after every write's commit (or failure), before the write returns.
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // The texts of all `ids` (nullopt for a document with none), or nothing when any is unknown.
  std::optional<std::vector<std::optional<std::string>>> find_all(std::span<const std::string> ids)
      EXCLUDES(mu_);
  // Keeps texts read from a transaction that began at `generation`.
  void remember(std::span<const std::string> ids, std::span<const std::optional<std::string>> texts,
                std::uint64_t generation) EXCLUDES(mu_);

 private:
  // Drops the entries of an older generation; returns the current one.
  std::uint64_t catch_up() REQUIRES(mu_);

  std::atomic<std::uint64_t> generation_{0};
  Mutex mu_;
  std::uint64_t filled_at_ GUARDED_BY(mu_) = 0;
  RecentMap<std::string, std::optional<std::string>> texts_ GUARDED_BY(mu_);
};

// Bumps a memo's generation when it goes out of scope: declared first in a write, it does so
// after the commit.
class TextMemoChange {
 public:
  explicit TextMemoChange(TextMemo& memo) : memo_(memo) {}
  ~TextMemoChange() { memo_.changed(); }
  TextMemoChange(const TextMemoChange&) = delete;
  TextMemoChange& operator=(const TextMemoChange&) = delete;

 private:
  TextMemo& memo_;
};

}  // namespace zorv::embedder::storage
