#pragma once
// Selection of the best k scored positions, in exactly the order that a stable sort by
// descending score followed by truncation to k gives: higher scores first, equal scores in
// position order. NaN scores rank after every other score, among themselves in position order.
// Only k entries are kept at any time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::embedder::retrieval {

struct ScoredPosition {
  float score;
  std::size_t position;
};

// True when a comes before b in the result order.
bool ranks_before(const ScoredPosition& a, const ScoredPosition& b);

class TopK {
 public:
  explicit TopK(std::size_t k);

  // Offers one candidate. Positions must be offered in increasing order.
  void push(float score, std::size_t position) {
    if (kept_.size() < k_) {
      push_new({score, position});
    } else if (k_ > 0 && ranks_before({score, position}, kept_.front())) {
      replace_worst({score, position});
    }
  }

  std::size_t size() const { return kept_.size(); }

  // The kept candidates, best first. Leaves the selector empty.
  std::vector<ScoredPosition> take_sorted();

 private:
  void push_new(ScoredPosition candidate);
  void replace_worst(ScoredPosition candidate);

  std::size_t k_;
  // A heap whose front is the worst kept candidate.
  std::vector<ScoredPosition> kept_;
};

}  // namespace zorv::embedder::retrieval
