#pragma once
// The deletion neighbourhood of a vocabulary, for finding the terms within one edit of a query
// term without scanning the vocabulary: every term is filed under the hash of each of its
// one-character deletions. Two terms one substitution or transposition apart share a deletion,
// a term one character shorter than another is one of its deletions, so one probe per deletion
// of the query term (and one for the term itself) finds every candidate. Only hashes are stored:
// candidates may include unrelated terms, which the caller checks with within_one_edit.
// Not thread-safe: the owning index locks.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "embedder/text/vocabulary.h"

namespace zorv::embedder::text {

class DeletionMap {
 public:
  // Files `id` under each one-character deletion of `term`.
  void add(TermId id, std::string_view term);

  // Appends to `out` every term filed under `key` (and, rarely, some filed under another key of
  // the same hash).
  void find(std::string_view key, std::vector<TermId>& out) const;

  std::size_t entry_count() const { return entries_; }
  void clear();
  std::size_t memory_bytes() const { return table_.capacity() * sizeof(Entry); }

 private:
  struct Entry {
    std::uint32_t hash;
    std::uint32_t term_plus_one;  // 0: empty
  };
  void insert(std::uint32_t hash, TermId id);
  void grow();

  std::vector<Entry> table_;  // open addressing with linear probing; equal hashes may repeat
  std::size_t entries_ = 0;
};

}  // namespace zorv::embedder::text
