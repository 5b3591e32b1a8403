#pragma once
// Internal to zorv_retrieval: the ids of an index by position, with the look-up from id to
// position. Every id lives in one arena of bytes (a 4-byte length, then the id's bytes), found
// through one 8-byte offset per position; the look-up is an open-addressing table of 8-byte
// slots, each a 4-byte position and 4 bytes of the id's hash, so that probing reads the arena
// only for the id it finds (not for every id it passes). That is some 30 bytes per id beyond its
// characters, against about a hundred for a string per id plus a node-based map.
//
// Positions follow insertion; `swap_remove` moves the last id into the freed position. The
// arena is compacted when removed ids take more than half of it.
//
// Not synchronised: the index guards it with its locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "embedder/retrieval/aligned_allocator.h"

namespace zorv::embedder::retrieval {

class IdTable {
 public:
  // The largest number of ids (positions are kept in 32 bits, one value marks empty slots).
  static constexpr std::size_t kMaxSize = 0xFFFF'FFFEu;

  std::size_t size() const { return offsets_.size(); }
  // The id at `position`; the view stays valid until the next change. REQUIRES: position < size().
  std::string_view at(std::size_t position) const;
  std::optional<std::size_t> find(std::string_view id) const { return find(id, hash(id)); }

  // Appends an id that is not present and returns its position.
  // REQUIRES: !find(id) and size() < kMaxSize.
  std::size_t push_back(std::string_view id) { return push_back(id, hash(id)); }

  // The same with the id's hash computed once by the caller, who may also `prefetch` the slot
  // an id will probe some ids ahead: filling a large table otherwise waits for one cache miss
  // per id. REQUIRES: `id_hash` is hash(id).
  static std::size_t hash(std::string_view id);
  void prefetch(std::size_t id_hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[id_hash & (slots_.size() - 1)], 1);
  }
  std::optional<std::size_t> find(std::string_view id, std::size_t id_hash) const;
  std::size_t push_back(std::string_view id, std::size_t id_hash);
  // Removes the id at `position` and moves the last id into it. REQUIRES: position < size().
  void swap_remove(std::size_t position);

  // Makes room for `n` ids in all (the arena grows as ids come).
  void reserve(std::size_t n);
  // Removes every id and releases the memory.
  void clear();

  // Bytes held, for diagnostics and tests.
  std::size_t memory_bytes() const;

 private:
  // The slot holding id, or the empty one.
  std::size_t slot_of(std::string_view id) const { return slot_of(id, hash(id)); }
  std::size_t slot_of(std::string_view id, std::size_t id_hash) const;
  void grow_slots(std::size_t min_ids);
  // Puts a position into the slots (no capacity check).
  void place(std::size_t position) { place(position, hash(at(position))); }
  void place(std::size_t position, std::size_t id_hash);
  void compact();

  std::vector<char> arena_;
  std::vector<std::uint64_t> offsets_;  // per position: where its length prefix starts
  // hash bits | position + 1, or 0 for an empty slot. Probes land anywhere in it: on huge pages
  // once it is large, they miss the TLB less.
  std::vector<std::uint64_t, AlignedAllocator<std::uint64_t>> slots_;
  std::size_t garbage_ = 0;  // arena bytes of removed ids
};

}  // namespace zorv::embedder::retrieval
