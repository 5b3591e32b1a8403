#pragma once
// A small open-addressing table that counts the occurrences of feature hashes within one text,
// so that repeated features get sublinear weights. Reused between texts: `clear` only resets the
// slots that were used.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::embedderd {

class FeatureTable {
 public:
  struct Entry {
    std::uint64_t key = 0;  // 0 marks an empty slot
    float weight = 0.0F;
    std::uint32_t count = 0;
  };

  FeatureTable() : slots_(kInitialCapacity) {}

  // Counts one occurrence of `key` with the base weight `weight` (the first weight seen stays).
  void add(std::uint64_t key, float weight) {
    if (key == 0) key = 1;
    if ((used_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
      Entry& e = slots_[i];
      if (e.key == key) {
        ++e.count;
        return;
      }
      if (e.key == 0) {
        e = Entry{key, weight, 1};
        used_.push_back(static_cast<std::uint32_t>(i));
        return;
      }
    }
  }

  // Calls fn(entry) for every distinct key, in first-seen order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::uint32_t i : used_) fn(slots_[i]);
  }

  std::size_t size() const { return used_.size(); }

  void clear() {
    for (std::uint32_t i : used_) slots_[i] = Entry{};
    used_.clear();
  }

 private:
  static constexpr std::size_t kInitialCapacity = 1024;

  void grow() {
    std::vector<Entry> old(slots_.size() * 2);
    old.swap(slots_);
    std::size_t mask = slots_.size() - 1;
    for (std::uint32_t& slot : used_) {
      const Entry& e = old[slot];
      std::size_t i = e.key & mask;
      while (slots_[i].key != 0) i = (i + 1) & mask;
      slots_[i] = e;
      slot = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<Entry> slots_;
  std::vector<std::uint32_t> used_;
};

}  // namespace zorv::embedderd
