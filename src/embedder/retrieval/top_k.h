#pragma once
// Selection of the best k scored positions, in exactly the order that a stable sort by
// descending score followed by truncation to k gives: higher scores first, equal scores in
// position order. NaN scores rank after every other score, among themselves in position order.
// Only k entries are kept at any time.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv::embedder::retrieval {

struct ScoredPosition {
  float score;
  std::size_t position;
};

// True when a comes before b in the result order.
inline bool ranks_before(const ScoredPosition& a, const ScoredPosition& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan || b_nan) return !a_nan || (b_nan && a.position < b.position);
  if (a.score != b.score) return a.score > b.score;
  return a.position < b.position;
}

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
