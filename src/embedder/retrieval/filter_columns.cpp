/*
 * Turns string metadata into small integer ids, one array per key, and answers filters by
 * comparing those ids. Adding and replacing both go through put, which refreshes the entry in each
 * live column and then opens columns for new keys; entry folds the value, interns it, and on a
 * full column tries compact before giving the column up with drop. FilterPlan resolves the filters
 * once against the columns, and decide then combines its terms over a run of positions. A plan
 * holds raw pointers into the column arrays, so a change to the columns ends its use.
 */
#include "embedder/retrieval/filter_columns.h"

#include <algorithm>

namespace zorv::embedder::retrieval {

namespace {

void fold_into(std::string_view value, std::string& out) {
  out.assign(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The metadata's string member `key`, if it has one (the only kind of candidate metadata gives).
const std::string* string_member(const nlohmann::json* metadata, const std::string& key) {
  if (metadata == nullptr || !metadata->is_object()) return nullptr;
  const auto it = metadata->find(key);
  if (it == metadata->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// The cap on max_values keeps ids, which run from 1 up to that bound, below kNoMatch, so a filter
// value without an id can never equal a stored entry.
FilterColumns::FilterColumns(std::size_t max_keys, std::size_t max_values)
    : max_keys_(max_keys), max_values_(std::min<std::size_t>(max_values, 0xFFFF'FFF0u)) {}

void FilterColumns::push_back(const nlohmann::json* metadata) {
  for (auto& column : columns_) {
    if (!column->dropped) column->values.push_back(kNoValue);
  }
  // put opens a new column with size_ entries, so the count must already include this position
  // when put writes to it.
  ++size_;
  put(size_ - 1, metadata);
}

void FilterColumns::assign(std::size_t position, const nlohmann::json* metadata) {
  put(position, metadata);
}

void FilterColumns::swap_remove(std::size_t position) {
  for (auto& column : columns_) {
    if (column->dropped) continue;
    // For the last position this copies the entry onto itself before dropping it. The value's id
    // stays in ids even when no position holds it now; compact clears such leftovers.
    column->values[position] = column->values.back();
    column->values.pop_back();
  }
  --size_;
}

void FilterColumns::reserve(std::size_t n) {
  reserved_ = std::max(reserved_, n);
  for (auto& column : columns_) {
    if (!column->dropped) column->values.reserve(n);
  }
}

void FilterColumns::clear() {
  decltype(columns_)().swap(columns_);
  by_key_.clear();
  unindexed_ = false;
  size_ = 0;
  reserved_ = 0;
}

std::size_t FilterColumns::column_count() const {
  return static_cast<std::size_t>(
      std::count_if(columns_.begin(), columns_.end(), [](const auto& c) { return !c->dropped; }));
}

std::size_t FilterColumns::memory_bytes() const {
  std::size_t bytes = columns_.capacity() * sizeof(columns_[0]);
  for (const auto& column : columns_) {
    bytes += sizeof(Column) + column->values.capacity() * sizeof(std::uint32_t) +
             column->ids.bucket_count() * sizeof(void*);
    for (const auto& [value, id] : column->ids) {
      bytes += sizeof(std::pair<const std::string, std::uint32_t>) + 2 * sizeof(void*) +
               (value.capacity() > 15 ? value.capacity() + 1 : 0);
    }
  }
  return bytes;
}

void FilterColumns::put(std::size_t position, const nlohmann::json* metadata) {
  for (auto& column : columns_) {
    if (column->dropped) continue;
    const std::uint32_t id = entry(*column, metadata);
    // entry may just have dropped this column and emptied its values, so the flag is read again
    // before writing.
    if (!column->dropped) column->values[position] = id;
  }
  if (metadata == nullptr || !metadata->is_object()) return;
  for (const auto& [key, value] : metadata->items()) {
    // A dropped key stays in by_key_, so its column is not reopened before clear, and it still
    // counts towards max_keys_.
    if (!value.is_string() || by_key_.contains(key)) continue;
    if (columns_.size() >= max_keys_) {
      unindexed_ = true;
      continue;
    }
    auto column = std::make_unique<Column>();
    column->key = key;
    column->values.reserve(std::max(reserved_, size_));
    column->values.assign(size_, kNoValue);
    by_key_.emplace(key, columns_.size());
    columns_.push_back(std::move(column));
    Column& added = *columns_.back();
    // Only this position can hold the key (earlier ones would have opened the column).
    const std::uint32_t id = entry(added, metadata);
    if (!added.dropped) added.values[position] = id;
  }
}

std::uint32_t FilterColumns::entry(Column& column, const nlohmann::json* metadata) {
  const std::string* value = string_member(metadata, column.key);
  if (value == nullptr) return kNoValue;
  fold_into(*value, folded_);
  if (auto id = intern(column, folded_)) return *id;
  if (compact(column)) {
    if (auto id = intern(column, folded_)) return *id;
  }
  drop(column);
  return kNoValue;
}

std::optional<std::uint32_t> FilterColumns::intern(Column& column, std::string_view folded) {
  if (const auto it = column.ids.find(folded); it != column.ids.end()) return it->second;
  if (column.ids.size() >= max_values_) return std::nullopt;
  // Ids are dense from 1, 0 being kNoValue: interning skips none and compact renumbers without
  // gaps, so size + 1 is free.
  const auto id = static_cast<std::uint32_t>(column.ids.size() + 1);
  column.ids.emplace(std::string(folded), id);
  return id;
}

// Marks the ids in use, numbers them anew in their old order, then rewrites both the map and the
// positions. With four ids and positions holding 3, 0, 1, 3, id 1 stays 1, 3 becomes 2, and 2 and
// 4 are erased. Nothing in the column changes before the check that may return false.
bool FilterColumns::compact(Column& column) {
  std::vector<std::uint32_t> renumbered(column.ids.size() + 1, kNoValue);
  for (const std::uint32_t id : column.values) renumbered[id] = 1;
  // Positions without a value marked slot 0 as well; it must map to itself or they would gain an
  // id.
  renumbered[kNoValue] = kNoValue;
  std::size_t live = 0;
  for (std::size_t id = 1; id < renumbered.size(); ++id) {
    if (renumbered[id] != kNoValue) renumbered[id] = static_cast<std::uint32_t>(++live);
  }
  // Keep room for new values: a column that stays nearly full would be compacted again and again.
  if (live * 2 > max_values_) return false;
  for (auto it = column.ids.begin(); it != column.ids.end();) {
    if (renumbered[it->second] == kNoValue) {
      it = column.ids.erase(it);
    } else {
      it->second = renumbered[it->second];
      ++it;
    }
  }
  for (std::uint32_t& id : column.values) id = renumbered[id];
  return true;
}

// The Column object stays in columns_ so that the indexes in by_key_ remain right. Setting
// unindexed_ sends later plans for the key to the metadata instead of letting them conclude that
// no document has it.
void FilterColumns::drop(Column& column) {
  column.dropped = true;
  decltype(column.values)().swap(column.values);
  decltype(column.ids)().swap(column.ids);
  unindexed_ = true;
}

const FilterColumns::Column* FilterColumns::find(std::string_view key) const {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  const Column& column = *columns_[it->second];
  return column.dropped ? nullptr : &column;
}

FilterPlan::FilterPlan(const FilterColumns& columns, const Filters& filters) {
  std::string folded;
  for (const auto& [key, expected] : filters) {
    Term term;
    // Points into the caller's filters, which must outlive each decide that runs a per_document
    // term.
    term.key = &key;
    term.expected = expected;
    term.id_piece = id_piece_of_key(key);
    if (const FilterColumns::Column* column = columns.find(key)) {
      term.values = column->values.data();
      fold_into(expected, folded);
      if (const auto it = column->ids.find(folded); it != column->ids.end()) {
        term.value = it->second;
      }
      // No document holds the value, and no id can stand in for the key.
      if (term.value == kNoMatch && !term.id_piece) nothing_ = true;
    } else if (columns.unindexed_) {
      term.per_document = true;
    } else if (!term.id_piece) {
      nothing_ = true;  // no document has the key as a string
    }
    terms_.push_back(std::move(term));
  }
  // Plain column comparisons first: the rest only look at positions still passing.
  const auto cost = [](const Term& t) {
    // 0 is a bare column comparison, 1 a column with the id as fallback, 2 the id alone, 3 a
    // look-up in the metadata.
    return t.per_document ? 3 : t.id_piece ? (t.values != nullptr ? 1 : 2) : 0;
  };
  std::stable_sort(terms_.begin(), terms_.end(),
                   [&](const Term& a, const Term& b) { return cost(a) < cost(b); });
}

std::size_t FilterPlan::decide(std::size_t begin, std::size_t n, const IdTable& ids,
                               std::span<const std::unique_ptr<nlohmann::json>> metadata,
                               std::uint8_t* pass) const {
  if (nothing_) {
    std::fill(pass, pass + n, std::uint8_t{0});
    return 0;
  }
  std::fill(pass, pass + n, std::uint8_t{1});
  for (const Term& term : terms_) {
    if (term.values != nullptr && !term.id_piece) {
      const std::uint32_t* values = term.values + begin;
      const std::uint32_t value = term.value;
      // The & keeps a 0 set by an earlier term.
      for (std::size_t r = 0; r < n; ++r) pass[r] &= values[r] == value ? 1 : 0;
      continue;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (pass[r] == 0) continue;
      const std::size_t p = begin + r;
      if (term.per_document) {
        const nlohmann::json* meta = p < metadata.size() ? metadata[p].get() : nullptr;
        pass[r] = passes_filter(ids.at(p), meta, *term.key, term.expected) ? 1 : 0;
        continue;
      }
      const std::uint32_t entry = term.values != nullptr ? term.values[p] : FilterColumns::kNoValue;
      if (entry == term.value) continue;
      // A metadata string that differs settles the matter; the id is consulted only where the
      // entry is kNoValue.
      if (entry != FilterColumns::kNoValue || !term.id_piece) {
        pass[r] = 0;
        continue;
      }
      const auto piece = id_piece(ids.at(p), *term.id_piece);
      pass[r] = piece && ascii_iequals(*piece, term.expected) ? 1 : 0;
    }
  }
  std::size_t passing = 0;
  for (std::size_t r = 0; r < n; ++r) passing += pass[r];
  return passing;
}

}  // namespace zorv::embedder::retrieval
