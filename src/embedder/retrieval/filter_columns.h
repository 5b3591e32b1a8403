#pragma once
// Internal to zorv_retrieval: what search filters look at in each document's metadata, kept as
// columns so that a filtered scan decides a chunk of positions with a few integer comparisons
// instead of a map look-up and a string comparison per document.
//
// For each metadata key that some document carries as a string (the first kMaxKeys such keys),
// one 4-byte entry per position: the id of the document's value for that key with ASCII letters
// folded to lower case, or kNoValue when its metadata is absent, not an object, or has no string
// member of that name. Filters compare ASCII letters case-insensitively and nothing else, so two
// values compare equal exactly when their folded forms are the same bytes, and a filter on one
// key becomes one integer comparison. Values are interned per key, at most kMaxValues distinct
// ones; a key past either bound loses its column, and filters on it are decided from each
// document's metadata as `passes_filters` does. Values that are not strings (numbers, arrays,
// objects, null) never count as candidates, so the columns only need to know they are absent.
//
// Cost: 4 bytes per document for each key with a column, plus each distinct value once.
//
// Not synchronised: the index guards it with its metadata lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedder/retrieval/filters.h"
#include "embedder/retrieval/id_table.h"

namespace zorv::embedder::retrieval {

class FilterColumns {
 public:
  static constexpr std::size_t kMaxKeys = 16;
  static constexpr std::size_t kMaxValues = 65536;
  static constexpr std::uint32_t kNoValue = 0;

  // The bounds are parameters for tests; the index uses the defaults.
  explicit FilterColumns(std::size_t max_keys = kMaxKeys, std::size_t max_values = kMaxValues);

  std::size_t size() const { return size_; }
  // Appends a position for a document with this metadata (nullptr: none).
  void push_back(const nlohmann::json* metadata);
  // Replaces the metadata of `position`. REQUIRES: position < size().
  void assign(std::size_t position, const nlohmann::json* metadata);
  // Moves the last position into `position` and drops the last. REQUIRES: position < size().
  void swap_remove(std::size_t position);
  void reserve(std::size_t n);
  // Empties everything, including the keys and values seen so far, and releases the memory.
  void clear();

  // Keys with a column, and bytes held; for tests and diagnostics.
  std::size_t column_count() const;
  std::size_t memory_bytes() const;

 private:
  friend class FilterPlan;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Column {
    std::string key;
    std::vector<std::uint32_t> values;  // per position; empty once dropped
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
    bool dropped = false;
  };

  // Writes every column's entry for `position` and opens columns for new string keys.
  void put(std::size_t position, const nlohmann::json* metadata);
  // The entry of `column` for this metadata; may drop the column (then returns kNoValue).
  std::uint32_t entry(Column& column, const nlohmann::json* metadata);
  // Interns a folded value; nullopt when the column holds kMaxValues distinct values.
  std::optional<std::uint32_t> intern(Column& column, std::string_view folded);
  // Forgets values no position holds any more; false when too many are still held.
  bool compact(Column& column);
  void drop(Column& column);
  const Column* find(std::string_view key) const;

  std::size_t max_keys_;
  std::size_t max_values_;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;
  std::vector<std::unique_ptr<Column>> columns_;
  std::map<std::string, std::size_t, std::less<>> by_key_;  // key -> index in columns_
  // Some document carries a key as a string that has no column: a key without a column may then
  // still have candidates, so filters on it go to each document's metadata.
  bool unindexed_ = false;
  std::string folded_;  // scratch
};

// One search's filters compiled against the columns. Valid while the columns are unchanged (the
// index's metadata read lock); `decide` may run on several threads at once.
class FilterPlan {
 public:
  FilterPlan(const FilterColumns& columns, const Filters& filters);

  // True when no document can pass (a key no document has, or a value no document holds).
  bool passes_nothing() const { return nothing_; }

  // pass[r] = 1 when position begin + r passes every filter, else 0, for r < n; returns how many
  // pass. Decides exactly as `passes_filters` on the id and metadata at each position.
  std::size_t decide(std::size_t begin, std::size_t n, const IdTable& ids,
                     std::span<const std::unique_ptr<nlohmann::json>> metadata,
                     std::uint8_t* pass) const;

 private:
  static constexpr std::uint32_t kNoMatch = 0xFFFF'FFFFu;  // never a column entry

  struct Term {
    const std::string* key = nullptr;
    std::string expected;
    // The key's column, or nullptr when the key has none.
    const std::uint32_t* values = nullptr;
    std::uint32_t value = kNoMatch;  // the expected value's id in the column
    // Where an entry is kNoValue, the candidate comes from this id piece ("book", "page", "topic").
    std::optional<std::size_t> id_piece;
    bool per_document = false;  // no column to trust: ask passes_filter
  };

  std::vector<Term> terms_;  // cheapest first
  bool nothing_ = false;
};

}  // namespace zorv::embedder::retrieval
