#include "embedder/retrieval/top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

TEST(TopK, WithoutNaNEqualsPlainDescendingStableSort) {
  const std::vector<float> scores = {1.0f, 3.0f, 3.0f, -0.0f, 0.0f, 2.0f, 3.0f};
  EXPECT_EQ(select(scores, 4), (std::vector<std::size_t>{1, 2, 6, 5}));
  EXPECT_EQ(select(scores, 7), (std::vector<std::size_t>{1, 2, 6, 5, 0, 3, 4}));
  EXPECT_TRUE(select(scores, 0).empty());
}

TEST(TopK, NaNScoresComeLastInPositionOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> scores = {nan, 1.0f, nan, -1.0f};
  EXPECT_EQ(select(scores, 4), (std::vector<std::size_t>{1, 3, 0, 2}));
  EXPECT_EQ(select(scores, 3), (std::vector<std::size_t>{1, 3, 0}));
}

TEST(TopK, HugeKDoesNotReserveForIt) {
  TopK top(std::numeric_limits<std::size_t>::max());
  top.push(1.0f, 0);
  EXPECT_EQ(top.take_sorted().size(), 1u);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
