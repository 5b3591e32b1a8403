/*
 * Keeps a text index that knows documents by slot number in step with two tables that translate
 * between ids and slots. Changes take the lock alone and go through the `_locked` helpers, which
 * an upsert with empty text shares with removal. A search holds the lock shared from the index
 * query until the hits are turned back into ids.
 */
#include "embedder/storage/keyword_index.h"

#include <mutex>

namespace zorv::embedder::storage {

KeywordIndex::KeywordIndex() = default;

void KeywordIndex::upsert(std::span<const IdText> docs) {
  WriterLock lock(mu_);
  for (const auto& [id, text] : docs) upsert_locked(id, text);
}

void KeywordIndex::upsert_locked(std::string_view id, std::string_view text) {
  if (text.empty()) {
    remove_locked(id);
    return;
  }
  auto it = slot_of_.find(std::string(id));
  std::uint32_t slot = 0;
  if (it != slot_of_.end()) {
    slot = it->second;
  } else {
    // A freed slot is reused before the tables grow, and a new slot is the current size of
    // `id_of_`, so slots stay dense. With 3 entries and none free, the next document gets slot 3.
    if (free_slots_.empty()) {
      slot = static_cast<std::uint32_t>(id_of_.size());
      if (slot > text::TextIndex::kMaxSlot) return;  // past a billion documents: no keywords
      id_of_.emplace_back(id);
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
      id_of_[slot] = std::string(id);
    }
    slot_of_.emplace(std::string(id), slot);
  }
  (void)index_.upsert(slot, text);  // fails only past kMaxSlot, refused above
}

void KeywordIndex::remove(std::string_view id) {
  WriterLock lock(mu_);
  remove_locked(id);
}

void KeywordIndex::remove_locked(std::string_view id) {
  auto it = slot_of_.find(std::string(id));
  if (it == slot_of_.end()) return;
  const std::uint32_t slot = it->second;
  index_.remove(slot);
  // The entry stays, because later slots are found by position; only its string is emptied.
  id_of_[slot].clear();
  id_of_[slot].shrink_to_fit();
  free_slots_.push_back(slot);
  slot_of_.erase(it);
}

void KeywordIndex::clear() {
  WriterLock lock(mu_);
  index_.clear();
  slot_of_ = {};
  id_of_ = {};
  free_slots_ = {};
}

std::vector<KeywordHit> KeywordIndex::search(
    std::string_view query, std::size_t top_k,
    const std::function<bool(std::string_view id)>& accept) const {
  ReaderLock lock(mu_);
  // The index calls the filter inside this lock, which the analysis cannot follow into it.
  const auto& ids = ids_for_filter();
  text::SlotFilter filter;
  // `accept` runs while the shared lock is held, so it must not call a member that changes this
  // index. With a null `accept`, the slot filter stays null too.
  if (accept) filter = [&](std::uint32_t slot) { return accept(ids[slot]); };
  const auto found = index_.search(query, top_k, filter);
  std::vector<KeywordHit> out;
  out.reserve(found.size());
  for (const auto& hit : found) out.push_back({id_of_[hit.slot], hit.score});
  return out;
}

std::size_t KeywordIndex::document_count() const {
  ReaderLock lock(mu_);
  return slot_of_.size();
}

std::size_t KeywordIndex::memory_bytes() const {
  ReaderLock lock(mu_);
  std::size_t bytes = index_.memory_bytes();
  bytes += id_of_.capacity() * sizeof(std::string) + free_slots_.capacity() * sizeof(std::uint32_t);
  for (const auto& id : id_of_) {
    if (id.capacity() > 15) bytes += id.capacity() + 1;  // beyond the short-string buffer
  }
  // Each map node: the key string, the slot, the link and the hash, plus the bucket array.
  bytes += slot_of_.size() * (sizeof(std::string) + 2 * sizeof(void*) + sizeof(std::size_t));
  // The map holds its own copy of each id, so the heap bytes of a long id count a second time.
  for (const auto& [id, slot] : slot_of_) {
    if (id.capacity() > 15) bytes += id.capacity() + 1;
  }
  bytes += slot_of_.bucket_count() * sizeof(void*);
  return bytes;
}

}  // namespace zorv::embedder::storage
