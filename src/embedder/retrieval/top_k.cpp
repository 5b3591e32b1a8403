#include "embedder/retrieval/top_k.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorv::embedder::retrieval {

namespace {

// Reserve at most this many entries up front: k may be far larger than the candidate count.
constexpr std::size_t kMaxReserve = 4096;

}  // namespace

TopK::TopK(std::size_t k) : k_(k) {
  kept_.reserve(std::min(k, kMaxReserve));
}

void TopK::push_new(ScoredPosition candidate) {
  kept_.push_back(candidate);
  std::push_heap(kept_.begin(), kept_.end(), ranks_before);
}

void TopK::replace_worst(ScoredPosition candidate) {
  std::pop_heap(kept_.begin(), kept_.end(), ranks_before);
  kept_.back() = candidate;
  std::push_heap(kept_.begin(), kept_.end(), ranks_before);
}

std::vector<ScoredPosition> TopK::take_sorted() {
  std::sort_heap(kept_.begin(), kept_.end(), ranks_before);
  return std::exchange(kept_, {});
}

}  // namespace zorv::embedder::retrieval
