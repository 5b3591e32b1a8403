#pragma once
// A map of the entries used most recently, within a budget of bytes. It keeps two generations:
// new entries and entries found in the older generation go into the newer one; when the newer
// one outgrows half the budget, it becomes the older one and the oldest generation is dropped.
// So an entry used at least once per half budget stays, and the map never holds more than the
// budget (counting each entry at the size its caller gives). Every operation is O(1) on average,
// with no per-entry list to keep in order.
//
// Not thread-safe: callers hold their own lock.

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

namespace zorv {

template <class Key, class Value, class Hash = std::hash<Key>>
class RecentMap {
 public:
  explicit RecentMap(std::size_t budget_bytes) : half_budget_(budget_bytes / 2) {}

  // The entry under `key`, or null; an entry found is kept as recently used. The pointer stays
  // valid until the next call that changes the map.
  const Value* find(const Key& key) {
    if (auto it = newer_.find(key); it != newer_.end()) return &it->second.value;
    auto it = older_.find(key);
    if (it == older_.end()) return nullptr;
    Entry entry = std::move(it->second);
    older_.erase(it);
    return &insert_newer(key, std::move(entry))->second.value;
  }

  // Adds or replaces the entry under `key`, counted as `bytes`. An entry larger than half the
  // budget is not kept.
  void put(const Key& key, Value value, std::size_t bytes) {
    erase(key);
    if (bytes > half_budget_) return;
    insert_newer(key, Entry{std::move(value), bytes});
  }

  void erase(const Key& key) {
    if (auto it = newer_.find(key); it != newer_.end()) {
      newer_bytes_ -= it->second.bytes;
      newer_.erase(it);
    }
    older_.erase(key);
  }

  void clear() {
    newer_.clear();
    older_.clear();
    newer_bytes_ = 0;
  }

  std::size_t size() const { return newer_.size() + older_.size(); }

 private:
  struct Entry {
    Value value;
    std::size_t bytes = 0;
  };
  using Generation = std::unordered_map<Key, Entry, Hash>;

  typename Generation::iterator insert_newer(const Key& key, Entry entry) {
    if (newer_bytes_ + entry.bytes > half_budget_) {
      older_ = std::move(newer_);
      newer_ = Generation{};
      newer_bytes_ = 0;
    }
    newer_bytes_ += entry.bytes;
    return newer_.insert_or_assign(key, std::move(entry)).first;
  }

  std::size_t half_budget_;
  Generation newer_;
  Generation older_;
  std::size_t newer_bytes_ = 0;
};

}  // namespace zorv
