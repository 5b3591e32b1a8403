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

  // Offers scores[r] at position first + r for r < n, in that order: the same as push for each,
  // but once k candidates are kept, each score is only compared with the worst kept one.
  void push_run(const float* scores, std::size_t n, std::size_t first) {
    push_run_if(scores, n, first, [](std::size_t) { return true; });
  }

  // push_run for the positions whose pass[r] is not 0.
  void push_run_passing(const float* scores, const std::uint8_t* pass, std::size_t n,
                        std::size_t first) {
    push_run_if(scores, n, first, [pass](std::size_t r) { return pass[r] != 0; });
  }

  // False when no score of the run could be kept (k are kept and none ranks before the worst),
  // whichever of its positions were offered: a filtered scan then needs no filter decisions.
  bool may_take(const float* scores, std::size_t n) const {
    return may_take_if(scores, n, [](std::size_t) { return true; });
  }

  std::size_t size() const { return kept_.size(); }

  // The kept candidates, best first. Leaves the selector empty.
  std::vector<ScoredPosition> take_sorted();

 private:
  // push_run for the positions where offered(r) holds; inlined into both callers, so the check of
  // a run with every position offered costs nothing.
  template <class Offered>
  void push_run_if(const float* scores, std::size_t n, std::size_t first, Offered offered) {
    if (!may_take_if(scores, n, offered)) return;
    std::size_t r = 0;
    for (; r < n && kept_.size() < k_; ++r) {
      if (offered(r)) push_new({scores[r], first + r});
    }
    while (r < n && k_ > 0) {
      const float bar = kept_.front().score;
      if (std::isnan(bar)) {  // any number beats a NaN: take the exact path
        for (; r < n; ++r) {
          if (offered(r)) push(scores[r], first + r);
        }
        return;
      }
      // A later position needs a strictly higher score to rank before the worst kept one (equal
      // scores keep position order; NaN compares false and ranks last).
      while (r < n && !(offered(r) && scores[r] > bar)) ++r;
      if (r == n) return;
      replace_worst({scores[r], first + r});
      ++r;
    }
  }

  // False when no offered score of the run could be kept. Most runs of a long scan hold no score
  // above the worst kept one: one branch-free pass over the run (which the compiler vectorises)
  // settles those.
  template <class Offered>
  bool may_take_if(const float* scores, std::size_t n, Offered offered) const {
    if (k_ == 0) return false;
    if (kept_.size() < k_ || std::isnan(kept_.front().score)) return true;
    const float bar = kept_.front().score;
    unsigned above = 0;  // a count, which the compiler vectorises (a bool "or" it does not)
    for (std::size_t r = 0; r < n; ++r) above += (offered(r) & (scores[r] > bar)) ? 1u : 0u;
    return above != 0;
  }

  void push_new(ScoredPosition candidate);
  void replace_worst(ScoredPosition candidate);

  std::size_t k_;
  // A heap whose front is the worst kept candidate.
  std::vector<ScoredPosition> kept_;
};

}  // namespace zorv::embedder::retrieval
