#include "embedder/retrieval/id_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace zorv::embedder::retrieval {

namespace {

constexpr std::size_t kLength = sizeof(std::uint32_t);
constexpr std::size_t kMinSlots = 16;
constexpr std::uint64_t kPositionMask = 0xFFFF'FFFFu;

// A slot holds position + 1 in its low half and the top 32 bits of the id's hash in its high
// half; the slot's index comes from the hash's low bits.
std::uint64_t tag_of(std::size_t hash) {
  return static_cast<std::uint64_t>(hash) >> 32 << 32;
}
std::uint64_t slot_value(std::size_t hash, std::size_t position) {
  return tag_of(hash) | static_cast<std::uint64_t>(position + 1);
}
std::size_t position_in(std::uint64_t value) {
  return static_cast<std::size_t>(value & kPositionMask) - 1;
}

// Room for n ids at a load of at most 3/4.
std::size_t slots_for(std::size_t n) {
  return std::max(kMinSlots, std::bit_ceil(n + n / 3 + 1));
}

}  // namespace

std::string_view IdTable::at(std::size_t position) const {
  const char* entry = arena_.data() + offsets_[position];
  std::uint32_t length = 0;
  std::memcpy(&length, entry, kLength);
  return {entry + kLength, length};
}

std::size_t IdTable::hash(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

std::size_t IdTable::slot_of(std::string_view id, std::size_t id_hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(id_hash);
  std::size_t slot = id_hash & mask;
  // Ids are compared (a read of the arena) only when the hash bits in the slot agree.
  for (std::uint64_t value; (value = slots_[slot]) != 0; slot = (slot + 1) & mask) {
    if ((value & ~kPositionMask) == tag && at(position_in(value)) == id) break;
  }
  return slot;
}

std::optional<std::size_t> IdTable::find(std::string_view id, std::size_t id_hash) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t value = slots_[slot_of(id, id_hash)];
  if (value == 0) return std::nullopt;
  return position_in(value);
}

void IdTable::place(std::size_t position, std::size_t id_hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = id_hash & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = slot_value(id_hash, position);
}

void IdTable::grow_slots(std::size_t min_ids) {
  const std::size_t wanted = slots_for(min_ids);
  if (wanted <= slots_.size()) return;
  decltype(slots_)(wanted, 0).swap(slots_);
  for (std::size_t p = 0; p < offsets_.size(); ++p) place(p);
}

std::size_t IdTable::push_back(std::string_view id, std::size_t id_hash) {
  if (slots_.empty() || (size() + 1) * 4 > slots_.size() * 3)
    grow_slots(std::max(size() * 2, kMinSlots));
  const std::size_t position = size();
  const auto length = static_cast<std::uint32_t>(id.size());
  offsets_.push_back(arena_.size());
  const char* prefix = reinterpret_cast<const char*>(&length);
  arena_.insert(arena_.end(), prefix, prefix + kLength);
  arena_.insert(arena_.end(), id.begin(), id.end());
  place(position, id_hash);
  return position;
}

void IdTable::swap_remove(std::size_t position) {
  const std::size_t mask = slots_.size() - 1;
  // Empty the removed id's slot, then shift later members of its probe run back into the gap
  // (backward-shift deletion keeps every id reachable without tombstones).
  std::size_t gap = slot_of(at(position));
  for (std::size_t next = (gap + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = hash(at(position_in(slots_[next]))) & mask;
    // The entry may move into the gap when its home is not in the cyclic range (gap, next].
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (stays) continue;
    slots_[gap] = slots_[next];
    gap = next;
  }
  slots_[gap] = 0;
  garbage_ += kLength + at(position).size();

  const std::size_t last = size() - 1;
  if (position != last) {
    std::uint64_t& moved = slots_[slot_of(at(last))];
    moved = (moved & ~kPositionMask) | static_cast<std::uint64_t>(position + 1);
    offsets_[position] = offsets_[last];
  }
  offsets_.pop_back();
  if (offsets_.empty()) {
    arena_.clear();
    garbage_ = 0;
  } else if (garbage_ > 4096 && garbage_ * 2 > arena_.size()) {
    compact();
  }
}

void IdTable::compact() {
  std::vector<char> arena;
  arena.reserve(arena_.size() - garbage_);
  for (std::size_t p = 0; p < offsets_.size(); ++p) {
    const std::size_t begin = offsets_[p];
    const std::size_t bytes = kLength + at(p).size();
    offsets_[p] = arena.size();
    arena.insert(arena.end(), arena_.begin() + static_cast<std::ptrdiff_t>(begin),
                 arena_.begin() + static_cast<std::ptrdiff_t>(begin + bytes));
  }
  arena_.swap(arena);
  garbage_ = 0;
}

void IdTable::reserve(std::size_t n) {
  offsets_.reserve(n);
  grow_slots(n);
}

void IdTable::clear() {
  std::vector<char>().swap(arena_);
  std::vector<std::uint64_t>().swap(offsets_);
  decltype(slots_)().swap(slots_);
  garbage_ = 0;
}

std::size_t IdTable::memory_bytes() const {
  return arena_.capacity() + offsets_.capacity() * sizeof(std::uint64_t) +
         slots_.capacity() * sizeof(std::uint64_t);
}

}  // namespace zorv::embedder::retrieval
