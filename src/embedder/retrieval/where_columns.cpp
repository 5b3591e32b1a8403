/*
 * Keeps arrays of metadata values in step with a list of documents, one set of arrays per
 * flattened path. Appending and assigning both end in put, which blanks the position and lets walk
 * flatten the JSON, opening columns for new paths and recording the values found. Strings pass
 * through a dictionary per column, so the arrays hold ids that intern hands out and compact
 * renumbers. The arrays of all columns share the length size_, and arrays created during a walk
 * are sized by it, so size_ must already count the position being written. A reader asks find
 * first, and may_hold only when find gives nullptr.
 */
#include "embedder/retrieval/where_columns.h"

#include <algorithm>

namespace zorv::embedder::retrieval {

namespace {

// Paths that held an object are remembered up to this many per column allowed.
constexpr std::size_t kObjectPathsPerColumn = 4;

}  // namespace

// The cap keeps every id, which runs from 1 to max_strings_, inside 32 bits and below 0xFFFF'FFFF,
// the value where_plan.cpp uses for a string that is not in the dictionary.
WhereColumns::WhereColumns(std::size_t max_paths, std::size_t max_strings)
    : max_paths_(max_paths), max_strings_(std::min<std::size_t>(max_strings, 0xFFFF'FFF0u)) {}

void WhereColumns::push_back(const nlohmann::json* metadata) {
  for (auto& column : columns_) {
    column->kinds.push_back(ValueKind::kMissing);
    if (column->has_numbers) column->numbers.push_back(0.0);
    if (column->has_strings && !column->strings_dropped) column->strings.push_back(kNoString);
  }
  // Must come before put: open, record and record_string size new arrays by size_ and then write
  // at the last position.
  ++size_;
  put(size_ - 1, metadata);
}

void WhereColumns::assign(std::size_t position, const nlohmann::json* metadata) {
  put(position, metadata);
}

// Order is not kept: with positions A B C, removing 0 leaves C B. The caller must renumber its
// documents the same way. Dictionaries are left alone, so a string that only the removed position
// held stays there until compact runs.
void WhereColumns::swap_remove(std::size_t position) {
  const auto move_last = [position](auto& values) {
    values[position] = values.back();
    values.pop_back();
  };
  for (auto& column : columns_) {
    move_last(column->kinds);
    if (column->has_numbers) move_last(column->numbers);
    if (column->has_strings && !column->strings_dropped) move_last(column->strings);
  }
  --size_;
}

void WhereColumns::reserve(std::size_t n) {
  // Remembered because columns, number arrays and string arrays may be created later, and they
  // then reserve this much too.
  reserved_ = std::max(reserved_, n);
  for (auto& column : columns_) {
    column->kinds.reserve(n);
    if (column->has_numbers) column->numbers.reserve(n);
    if (column->has_strings && !column->strings_dropped) column->strings.reserve(n);
  }
}

void WhereColumns::clear() {
  // Swapping with an empty temporary frees the storage, where clear() on a vector would keep its
  // capacity.
  decltype(columns_)().swap(columns_);
  decltype(by_key_)().swap(by_key_);
  decltype(object_paths_)().swap(object_paths_);
  unindexed_ = false;
  size_ = 0;
  reserved_ = 0;
}

const WhereColumns::Column* WhereColumns::find(std::string_view key) const {
  const auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : columns_[it->second].get();
}

// Errs on the side of true: once unindexed_ is set, every key gets true until clear(), and
// expressions on paths without a column are then read from the documents.
bool WhereColumns::may_hold(std::string_view key) const {
  return unindexed_ || object_paths_.contains(key);
}

std::size_t WhereColumns::memory_bytes() const {
  // Strings with a capacity of up to 15 are taken to sit inside the string object, so they add no
  // heap bytes; longer ones add their terminator as well.
  const auto string_bytes = [](const std::string& s) {
    return s.capacity() > 15 ? s.capacity() + 1 : std::size_t{0};
  };
  std::size_t bytes = columns_.capacity() * sizeof(columns_[0]) +
                      (by_key_.bucket_count() + object_paths_.bucket_count()) * sizeof(void*);
  for (const auto& column : columns_) {
    // The key counts twice because by_key_ holds a second copy of it.
    bytes += sizeof(Column) + 2 * string_bytes(column->key) + column->kinds.capacity() +
             column->numbers.capacity() * sizeof(double) +
             column->strings.capacity() * sizeof(std::uint32_t) +
             column->string_ids.bucket_count() * sizeof(void*);
    for (const auto& [value, id] : column->string_ids) {
      bytes += sizeof(std::pair<const std::string, std::uint32_t>) + 2 * sizeof(void*) +
               string_bytes(value);
    }
  }
  for (const std::string& key : object_paths_) bytes += sizeof(key) + string_bytes(key);
  return bytes;
}

Status WhereColumns::check_invariants() const {
  for (const auto& column : columns_) {
    const bool strings = column->has_strings && !column->strings_dropped;
    if (column->kinds.size() != size_ ||
        column->numbers.size() != (column->has_numbers ? size_ : 0) ||
        column->strings.size() != (strings ? size_ : 0)) {
      return fail("where column lengths differ from " + std::to_string(size_) + ": kinds " +
                  std::to_string(column->kinds.size()) + ", numbers " +
                  std::to_string(column->numbers.size()) + ", strings " +
                  std::to_string(column->strings.size()));
    }
    if (!strings) continue;
    for (std::size_t p = 0; p < size_; ++p) {
      const std::uint32_t id = column->strings[p];
      // Both directions are checked: a string kind needs a nonzero id, and any other kind needs
      // kNoString. Ids are dense from 1, so the dictionary's size is also the largest valid id.
      if ((id != kNoString) != (column->kinds[p] == ValueKind::kString) ||
          id > column->string_ids.size()) {
        return fail("where column string id " + std::to_string(id) + " at position " +
                    std::to_string(p) + " does not fit its kind or dictionary");
      }
    }
  }
  return {};
}

void WhereColumns::put(std::size_t position, const nlohmann::json* metadata) {
  // Blanking first makes paths absent from the new metadata read as missing. The old number may
  // stay in numbers, because readers look at the kind before using it. The string id must go, or
  // compact would count the replaced string as still held.
  for (auto& column : columns_) {
    column->kinds[position] = ValueKind::kMissing;
    if (column->has_strings && !column->strings_dropped) column->strings[position] = kNoString;
  }
  if (metadata == nullptr || !metadata->is_object()) return;
  std::string key;
  walk(position, *metadata, key, 1);
}

void WhereColumns::walk(std::size_t position, const nlohmann::json& object, std::string& key,
                        std::size_t depth) {
  for (const auto& [member, value] : object.get_ref<const nlohmann::json::object_t&>()) {
    // One buffer serves the whole recursion: each member appends its segment, and the resize at
    // the end of the loop body cuts the key back for the next sibling.
    const std::size_t length = key.size();
    append_path_segment(key, member);
    // Checked first, so a path that already has a column records whatever it holds now, an object
    // included, whose members are still walked below.
    if (const auto it = by_key_.find(key); it != by_key_.end()) {
      record(*columns_[it->second], position, value);
    } else if (object_paths_.contains(key)) {
      // Held an object before: stays without a column whatever it holds now.
    } else if (value.is_object()) {
      if (!unindexed_) {
        if (object_paths_.size() < max_paths_ * kObjectPathsPerColumn) {
          object_paths_.insert(key);
        } else {
          unindexed_ = true;
        }
      }
    } else if (Column* column = open(key)) {
      record(*column, position, value);
    } else {
      unindexed_ = true;
    }
    // An empty object has no members to lose, so only a non-empty one beyond the depth limit needs
    // the flag.
    if (value.is_object() && !value.empty()) {
      if (depth < kMaxDepth) {
        walk(position, value, key, depth + 1);
      } else {
        unindexed_ = true;
      }
    }
    key.resize(length);
  }
}

WhereColumns::Column* WhereColumns::open(const std::string& key) {
  if (columns_.size() >= max_paths_) return nullptr;
  auto column = std::make_unique<Column>();
  column->key = key;
  // Only the position being put can hold the path: earlier ones would have opened the column.
  column->kinds.reserve(std::max(reserved_, size_));
  column->kinds.assign(size_, ValueKind::kMissing);
  // The index is taken before push_back, so it is the place the new column is about to fill.
  by_key_.emplace(key, columns_.size());
  columns_.push_back(std::move(column));
  return columns_.back().get();
}

void WhereColumns::record(Column& column, std::size_t position, const nlohmann::json& value) {
  const ValueKind kind = kind_of(&value);
  column.kinds[position] = kind;
  if (kind == ValueKind::kNumber) {
    // The first number at a path creates the array for all positions; the 0.0 given to the others
    // is filler that their kinds mask.
    if (!column.has_numbers) {
      column.numbers.reserve(std::max(reserved_, size_));
      column.numbers.assign(size_, 0.0);
      column.has_numbers = true;
    }
    column.numbers[position] = value.get<double>();
  } else if (kind == ValueKind::kString) {
    record_string(column, position, value.get_ref<const std::string&>());
  }
}

// Stores the id of `value`, in up to three attempts: intern it, compact the dictionary and intern
// again, or give up the column's strings. Giving up leaves has_strings set, which is how
// compile_strings learns that string tests on this column must read the documents.
void WhereColumns::record_string(Column& column, std::size_t position, std::string_view value) {
  if (column.strings_dropped) return;
  if (!column.has_strings) {
    column.strings.reserve(std::max(reserved_, size_));
    column.strings.assign(size_, kNoString);
    column.has_strings = true;
  }
  auto id = intern(column, value);
  if (!id && compact(column)) id = intern(column, value);
  if (id) {
    column.strings[position] = *id;
    return;
  }
  column.strings_dropped = true;
  decltype(column.strings)().swap(column.strings);
  decltype(column.string_ids)().swap(column.string_ids);
}

std::optional<std::uint32_t> WhereColumns::intern(Column& column, std::string_view value) const {
  if (const auto it = column.string_ids.find(value); it != column.string_ids.end()) {
    return it->second;
  }
  // Only new strings are refused when the dictionary is full; known ones were found above.
  if (column.string_ids.size() >= max_strings_) return std::nullopt;
  // Size plus one is free because ids have no gaps: entries are erased only in compact, which
  // renumbers the rest.
  const auto id = static_cast<std::uint32_t>(column.string_ids.size() + 1);
  column.string_ids.emplace(std::string(value), id);
  return id;
}

// Example with max_strings_ 4, ids 1 to 4 in use and positions holding 2, 4, 2: two ids are live,
// 2 becomes 1 and 4 becomes 2, the positions now hold 1, 2, 1, and the next new string gets 3.
bool WhereColumns::compact(Column& column) const {
  std::vector<std::uint32_t> renumbered(column.string_ids.size() + 1, kNoString);
  for (const std::uint32_t id : column.strings) renumbered[id] = 1;
  // Positions without a string marked slot 0 in the loop above; resetting it keeps id 0 mapped to
  // itself and out of the live count.
  renumbered[kNoString] = kNoString;
  std::size_t live = 0;
  for (std::size_t id = 1; id < renumbered.size(); ++id) {
    if (renumbered[id] != kNoString) renumbered[id] = static_cast<std::uint32_t>(++live);
  }
  // Keep room for new strings: a column that stays nearly full would be compacted again and
  // again.
  if (live * 2 > max_strings_) return false;
  for (auto it = column.string_ids.begin(); it != column.string_ids.end();) {
    if (renumbered[it->second] == kNoString) {
      it = column.string_ids.erase(it);
    } else {
      it->second = renumbered[it->second];
      ++it;
    }
  }
  for (std::uint32_t& id : column.strings) id = renumbered[id];
  return true;
}

}  // namespace zorv::embedder::retrieval
