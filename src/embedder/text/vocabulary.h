#pragma once
// The interned terms of a keyword index: each distinct term string has a dense id, given in order
// of first sight. The term bytes live in one buffer and the lookup table holds only ids, so a
// term costs its bytes plus about 24 bytes. Not thread-safe: the owning index locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::embedder::text {

using TermId = std::uint32_t;

class Vocabulary {
 public:
  // The id of `term`, or nullopt when it was never interned.
  std::optional<TermId> find(std::string_view term) const;

  struct Interned {
    TermId id;
    bool added;  // the term is new
  };
  // The id of `term`, adding it when it is new.
  Interned intern(std::string_view term);

  std::string_view term(TermId id) const {
    return std::string_view(bytes_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  std::size_t size() const { return offsets_.size() - 1; }

  void clear();
  std::size_t memory_bytes() const;

 private:
  // The table slot where `term` is or would go.
  std::size_t slot_of(std::string_view term, std::uint32_t hash) const;
  void grow();

  std::string bytes_;
  std::vector<std::size_t> offsets_ = {0};  // term i is bytes_[offsets_[i], offsets_[i + 1])
  std::vector<std::uint32_t> hashes_;       // per term, to rehash and to compare cheaply
  std::vector<std::uint32_t> table_;        // open addressing, linear probing: id + 1, 0 = empty
};

// The 32-bit hash that the vocabulary and the deletion map use.
std::uint32_t term_hash(std::string_view term);

}  // namespace zorv::embedder::text
