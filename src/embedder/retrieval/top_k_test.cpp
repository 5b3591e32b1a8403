/*
 * Checks that the selector yields the same positions in the same order as a full stable sort cut
 * to k. Random score lists with many ties, NaN, infinities and signed zeros go through single
 * pushes and are compared with that sort; single pushes then serve as the standard for runs, with
 * and without a pass mask. Short hand-written lists pin the order of ties and NaN, and fixed seeds
 * make the random cases repeat.
 */
#include "embedder/retrieval/top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace zorv::embedder::retrieval {
namespace {

// The reference: a stable sort by descending score (NaN after everything), then truncation.
std::vector<std::size_t> reference(const std::vector<float>& scores, std::size_t k) {
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float x = scores[a], y = scores[b];
    // A number comes before NaN and NaN before nothing, so two NaNs count as equal and stay in
    // index order, as do -0.0 and 0.0. A plain x > y would make NaN tie with every number, which
    // is no valid ordering for the sort.
    return !std::isnan(x) && (std::isnan(y) || x > y);
  });
  order.resize(std::min(k, order.size()));
  return order;
}

std::vector<std::size_t> select(const std::vector<float>& scores, std::size_t k) {
  TopK top(k);
  for (std::size_t i = 0; i < scores.size(); ++i) top.push(scores[i], i);
  std::vector<std::size_t> out;
  for (const auto& s : top.take_sorted()) out.push_back(s.position);
  return out;
}

TEST(TopK, MatchesStableSortOnRandomScoresWithTies) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> coarse(-5, 5);  // many ties
  std::uniform_int_distribution<int> kind(0, 20);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = static_cast<std::size_t>(round % 50) * 3;
    std::vector<float> scores(n);
    for (auto& s : scores) {
      const int k = kind(rng);
      s = k == 0   ? std::numeric_limits<float>::quiet_NaN()
          : k == 1 ? -0.0f
          : k == 2 ? std::numeric_limits<float>::infinity()
                   : static_cast<float>(coarse(rng)) * 0.5f;
    }
    for (std::size_t k :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}, n, n + 7}) {
      ASSERT_EQ(select(scores, k), reference(scores, k)) << "n " << n << " k " << k;
    }
  }
}

// Runs offered with push_run / push_run_passing, cut at random places, select exactly what
// pushing the same (passing) candidates one by one selects.
TEST(TopK, RunsSelectWhatSinglePushesSelect) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coarse(-6, 6);
  std::uniform_int_distribution<int> kind(0, 30);
  std::uniform_int_distribution<std::size_t> cut(0, 40);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = static_cast<std::size_t>(round) * 2 % 257;
    std::vector<float> scores(n);
    std::vector<std::uint8_t> pass(n);
    for (std::size_t i = 0; i < n; ++i) {
      const int k = kind(rng);
      scores[i] = k == 0   ? std::numeric_limits<float>::quiet_NaN()
                  : k == 1 ? -0.0f
                  : k == 2 ? 0.0f
                  : k == 3 ? -std::numeric_limits<float>::infinity()
                           : static_cast<float>(coarse(rng)) * 0.25f;
      // Every third round lets all candidates pass; in the others about half do, as 15 of the 31
      // values of kind are odd.
      pass[i] = static_cast<std::uint8_t>(round % 3 == 0 ? 1 : kind(rng) % 2);
    }
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{10}, n}) {
      TopK one_by_one(k), runs(k), passing_runs(k);
      for (std::size_t i = 0; i < n; ++i) {
        if (pass[i] != 0) one_by_one.push(scores[i], i);
      }
      std::vector<float> kept_scores;
      for (std::size_t i = 0; i < n; ++i) {
        if (pass[i] != 0) kept_scores.push_back(scores[i]);
      }
      for (std::size_t first = 0; first < n;) {
        // A cut of 0 offers an empty run, which must change nothing; first then stays put and the
        // loop draws again.
        const std::size_t len = std::min(n - first, cut(rng));
        passing_runs.push_run_passing(scores.data() + first, pass.data() + first, len, first);
        first += len;
      }
      // push_run on the passing scores alone, renumbered 0.. (positions only need to increase).
      for (std::size_t first = 0; first < kept_scores.size();) {
        const std::size_t len = std::min(kept_scores.size() - first, cut(rng));
        runs.push_run(kept_scores.data() + first, len, first);
        first += len;
      }
      const auto want = one_by_one.take_sorted();
      const auto got_passing = passing_runs.take_sorted();
      const auto got_runs = runs.take_sorted();
      ASSERT_EQ(got_passing.size(), want.size()) << "round " << round << " k " << k;
      ASSERT_EQ(got_runs.size(), want.size()) << "round " << round << " k " << k;
      std::vector<std::size_t> passing_positions;
      for (std::size_t i = 0; i < n; ++i) {
        if (pass[i] != 0) passing_positions.push_back(i);
      }
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got_passing[i].position, want[i].position) << "round " << round << " k " << k;
        // Comparing bits tells -0.0 from 0.0 and lets a NaN match itself, which == on floats does
        // not.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got_passing[i].score),
                  std::bit_cast<std::uint32_t>(want[i].score));
        // Positions from runs count passing candidates only, so they are mapped back: with pass 0,
        // 1, 1, 0, 1 the table is 1, 2, 4, and position 2 means candidate 4.
        EXPECT_EQ(passing_positions[got_runs[i].position], want[i].position)
            << "round " << round << " k " << k;
      }
    }
  }
}

TEST(TopK, WithoutNaNEqualsPlainDescendingStableSort) {
  const std::vector<float> scores = {1.0f, 3.0f, 3.0f, -0.0f, 0.0f, 2.0f, 3.0f};
  // The first four scores fill the selector. 0.0 at 4 ties with the worst, -0.0 at 3, and is
  // turned away for coming later; 2.0 then replaces position 3 and the last 3.0 replaces position
  // 0.
  EXPECT_EQ(select(scores, 4), (std::vector<std::size_t>{1, 2, 6, 5}));
  EXPECT_EQ(select(scores, 7), (std::vector<std::size_t>{1, 2, 6, 5, 0, 3, 4}));
  EXPECT_TRUE(select(scores, 0).empty());
}

TEST(TopK, NaNScoresComeLastInPositionOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> scores = {nan, 1.0f, nan, -1.0f};
  EXPECT_EQ(select(scores, 4), (std::vector<std::size_t>{1, 3, 0, 2}));
  // The -1 at position 3 pushes out the NaN at 2, the later of the two kept, so the NaN at 0
  // survives.
  EXPECT_EQ(select(scores, 3), (std::vector<std::size_t>{1, 3, 0}));
}

TEST(TopK, HugeKDoesNotReserveForIt) {
  // The constructor caps its reservation, whereas reserving this many entries would throw.
  TopK top(std::numeric_limits<std::size_t>::max());
  top.push(1.0f, 0);
  EXPECT_EQ(top.take_sorted().size(), 1u);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
