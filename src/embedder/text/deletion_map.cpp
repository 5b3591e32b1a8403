/*
 * Keeps pairs of hash and term id in an open-addressed table whose size is a power of two, so that
 * a mask picks the first slot. Adding a term inserts one pair per distinct deletion, and a lookup
 * walks the occupied slots from the key's first slot to the next empty one. That walk ends only
 * because insertion keeps free slots.
 */
#include "embedder/text/deletion_map.h"

#include "embedder/text/edit_distance.h"

namespace zorv::embedder::text {

void DeletionMap::add(TermId id, std::string_view term) {
  for (const std::string& deletion : one_char_deletions(term)) {
    insert(term_hash(deletion), id);
  }
}

void DeletionMap::insert(std::uint32_t hash, TermId id) {
  // At most half full, so probe runs stay short.
  if (2 * (entries_ + 1) > table_.size()) grow();
  const std::size_t mask = table_.size() - 1;
  std::size_t slot = hash & mask;
  while (table_[slot].term_plus_one != 0) slot = (slot + 1) & mask;
  // Ids are stored plus one because 0 marks an empty slot; the largest 32-bit id would wrap to 0
  // and must not be passed.
  table_[slot] = {hash, id + 1};
  ++entries_;
}

void DeletionMap::grow() {
  // 256 slots hold 128 entries; the 129th insert doubles the table to 512.
  std::vector<Entry> table(table_.empty() ? 256 : 2 * table_.size(), Entry{0, 0});
  const std::size_t mask = table.size() - 1;
  for (const Entry& e : table_) {
    if (e.term_plus_one == 0) continue;
    std::size_t slot = e.hash & mask;
    while (table[slot].term_plus_one != 0) slot = (slot + 1) & mask;
    table[slot] = e;
  }
  table_ = std::move(table);
}

void DeletionMap::find(std::string_view key, std::vector<TermId>& out) const {
  // Without slots the mask would wrap to all ones and index past the table.
  if (table_.empty()) return;
  const std::uint32_t hash = term_hash(key);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t slot = hash & mask; table_[slot].term_plus_one != 0; slot = (slot + 1) & mask) {
    if (table_[slot].hash == hash) out.push_back(table_[slot].term_plus_one - 1);
  }
}

void DeletionMap::clear() {
  table_.clear();
  entries_ = 0;
}

}  // namespace zorv::embedder::text
