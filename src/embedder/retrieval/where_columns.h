#pragma once
// Internal to zorv_retrieval: what `where` expressions look at in each document's metadata, kept
// as columns so that a scan decides a chunk of positions with comparisons over plain arrays
// instead of a walk through each document's JSON.
//
// Metadata objects are flattened into paths ("author.name" for {"author": {"name": ...}}). The
// first kMaxPaths paths that some document gives a value that is not an object get a column:
// per position, the kind of the value there (ValueKind: missing, null, false, true, number,
// string, array, object), plus
//  - the value as a double, for numbers (the array exists once the path has held a number);
//  - the id of the exact string in the column's dictionary, for strings (once it has held one).
//    At most kMaxStrings distinct strings per column: past that the column forgets strings no
//    position holds any more, and if too many are still held it drops its strings for good;
//    the kinds stay, and string tests on that path go to each document's metadata.
// Arrays and objects are only kinds: tests that depend on their contents go to the document.
//
// A path without a column is missing in every document unless `may_hold` says otherwise: the
// columns were full when a document gave it a value, it held an object (such paths never get a
// column: the documents that held the object before would be missing from it), or it lies more
// than kMaxDepth objects deep. Expressions on such paths are decided from each document.
//
// Cost: 1 byte per document for each column, 8 more once it holds a number and 4 more once it
// holds a string, plus each distinct string once.
//
// Not synchronised: the index guards it with its metadata lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "embedder/retrieval/where_value.h"

namespace zorv::embedder::retrieval {

class WhereColumns {
 public:
  static constexpr std::size_t kMaxPaths = 32;
  static constexpr std::size_t kMaxStrings = 65536;
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr std::uint32_t kNoString = 0;  // the string id of positions without a string

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StringIds = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

  struct Column {
    std::string key;  // the path, as append_path_segment builds it
    std::vector<ValueKind> kinds;
    std::vector<double> numbers;         // empty until the path holds a number
    std::vector<std::uint32_t> strings;  // empty until it holds a string, and once dropped
    StringIds string_ids;                // exact string -> id, 1.. string_ids.size()
    bool has_numbers = false;
    bool has_strings = false;
    bool strings_dropped = false;
  };

  // The bounds are parameters for tests; the index uses the defaults.
  explicit WhereColumns(std::size_t max_paths = kMaxPaths, std::size_t max_strings = kMaxStrings);

  std::size_t size() const { return size_; }
  // Appends a position for a document with this metadata (nullptr: none).
  void push_back(const nlohmann::json* metadata);
  // Replaces the metadata of `position`. REQUIRES: position < size().
  void assign(std::size_t position, const nlohmann::json* metadata);
  // Moves the last position into `position` and drops the last. REQUIRES: position < size().
  void swap_remove(std::size_t position);
  void reserve(std::size_t n);
  // Empties everything, including the paths and strings seen so far, and releases the memory.
  void clear();

  // The column of a path (Where::Path::key), or nullptr.
  const Column* find(std::string_view key) const;
  // False when no document holds a value at this path, which has no column.
  bool may_hold(std::string_view key) const;

  // Paths with a column, and bytes held; for tests and diagnostics.
  std::size_t column_count() const { return columns_.size(); }
  std::size_t memory_bytes() const;
  // Every column as long as size(); for the index's invariant checks.
  Status check_invariants() const;

 private:
  // Sets every column's entry for `position` and opens columns for new paths.
  void put(std::size_t position, const nlohmann::json* metadata);
  // Visits the members of `object`, found at path `key` (`depth` objects deep).
  void walk(std::size_t position, const nlohmann::json& object, std::string& key,
            std::size_t depth);
  Column* open(const std::string& key);
  void record(Column& column, std::size_t position, const nlohmann::json& value);
  void record_string(Column& column, std::size_t position, std::string_view value);
  std::optional<std::uint32_t> intern(Column& column, std::string_view value) const;
  // Forgets strings no position holds any more; false when too many are still held.
  bool compact(Column& column) const;

  std::size_t max_paths_;
  std::size_t max_strings_;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;
  std::vector<std::unique_ptr<Column>> columns_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> by_key_;
  // Paths without a column that have held an object (at most kMaxPaths * 4 of them).
  std::unordered_set<std::string, StringHash, std::equal_to<>> object_paths_;
  // Some document has held a value at a path that is neither a column nor in object_paths_.
  bool unindexed_ = false;
};

}  // namespace zorv::embedder::retrieval
