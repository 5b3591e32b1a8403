/*
 * Interns strings: find and intern both probe through slot_of, which ends at the term's slot or at
 * the first empty one. That loop needs a non-empty table with a free slot, so find handles the
 * unallocated table first and intern grows before it probes. The stored hashes alone suffice to
 * rebuild the table.
 */
#include "embedder/text/vocabulary.h"

#include <functional>

namespace zorv::embedder::text {

std::uint32_t term_hash(std::string_view term) {
  const std::size_t h = std::hash<std::string_view>{}(term);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::size_t Vocabulary::slot_of(std::string_view term, std::uint32_t hash) const {
  const std::size_t mask = table_.size() - 1;
  std::size_t slot = hash & mask;
  while (table_[slot] != 0) {
    const TermId id = table_[slot] - 1;
    if (hashes_[id] == hash && this->term(id) == term) return slot;
    slot = (slot + 1) & mask;
  }
  return slot;
}

std::optional<TermId> Vocabulary::find(std::string_view term) const {
  if (table_.empty()) return std::nullopt;
  const std::size_t slot = slot_of(term, term_hash(term));
  if (table_[slot] == 0) return std::nullopt;
  return table_[slot] - 1;
}

Vocabulary::Interned Vocabulary::intern(std::string_view term) {
  // At most half full, so probe runs stay short.
  if (2 * (size() + 1) > table_.size()) grow();
  const std::uint32_t hash = term_hash(term);
  const std::size_t slot = slot_of(term, hash);
  if (table_[slot] != 0) return {table_[slot] - 1, false};
  const auto id = static_cast<TermId>(size());
  bytes_.append(term);
  offsets_.push_back(bytes_.size());
  hashes_.push_back(hash);
  table_[slot] = id + 1;
  return {id, true};
}

void Vocabulary::grow() {
  // With 32 terms held, the next intern call doubles 64 slots to 128, because 2 * 33 > 64. Sizes
  // stay powers of two, which the masks rely on.
  std::vector<std::uint32_t> table(table_.empty() ? 64 : 2 * table_.size(), 0);
  const std::size_t mask = table.size() - 1;
  for (TermId id = 0; id < size(); ++id) {
    // Stored terms are distinct, so no strings need comparing here.
    std::size_t slot = hashes_[id] & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = id + 1;
  }
  table_ = std::move(table);
}

void Vocabulary::clear() {
  bytes_.clear();
  // The leading 0 must remain, since size() is offsets_.size() - 1.
  offsets_.assign(1, 0);
  hashes_.clear();
  table_.clear();
}

std::size_t Vocabulary::memory_bytes() const {
  return bytes_.capacity() + offsets_.capacity() * sizeof(std::size_t) +
         hashes_.capacity() * sizeof(std::uint32_t) + table_.capacity() * sizeof(std::uint32_t);
}

}  // namespace zorv::embedder::text
