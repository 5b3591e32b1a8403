#pragma once
// The keyword side of one namespace: the BM25 text index over the documents' stored texts,
// addressed by document id.
//
// The text index numbers documents by small slots; this class keeps the id of each slot and the
// slot of each id, reusing the slots of removed documents. Its lock orders the two: a search maps
// the slots it found back to ids under the same shared lock, so a slot freed and given to another
// document meanwhile can never be reported under the wrong id.
//
// Thread safety: every member may be called concurrently; searches share the lock, changes hold
// it alone. The collection makes its changes under its writer lock, after the store's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "embedder/text/text_index.h"

namespace zorv::embedder::storage {

struct KeywordHit {
  std::string id;
  float score = 0.0f;
};

class KeywordIndex {
 public:
  using IdText = std::pair<std::string_view, std::string_view>;

  KeywordIndex();

  // Indexes each (id, text), replacing the id's earlier text; an empty text removes the id.
  void upsert(std::span<const IdText> docs);
  void remove(std::string_view id);
  void clear();

  // The best `top_k` documents for `query` whose ids `accept` passes (null: all), best first.
  std::vector<KeywordHit> search(std::string_view query, std::size_t top_k,
                                 const std::function<bool(std::string_view id)>& accept) const;

  std::size_t document_count() const;
  // Bytes of the text index and the slot tables.
  std::size_t memory_bytes() const;

 private:
  void upsert_locked(std::string_view id, std::string_view text) REQUIRES(mu_);
  void remove_locked(std::string_view id) REQUIRES(mu_);
  const std::vector<std::string>& ids_for_filter() const
      REQUIRES_SHARED(mu_) NO_THREAD_SAFETY_ANALYSIS {
    return id_of_;
  }

  mutable SharedMutex mu_;  // guards the slot tables and orders the index with them
  text::TextIndex index_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::uint32_t> slot_of_ GUARDED_BY(mu_);
  std::vector<std::string> id_of_ GUARDED_BY(mu_);  // by slot; empty for a free slot
  std::vector<std::uint32_t> free_slots_ GUARDED_BY(mu_);
};

}  // namespace zorv::embedder::storage
