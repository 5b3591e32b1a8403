#include "embedder/retrieval/fusion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::embedder::retrieval {
namespace {

std::vector<std::string> ids_of(const std::vector<FusedHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.hit.id);
  return ids;
}

// The two sides disagree: the vectors favour a, b, c; the keywords favour d, c, a.
const std::vector<Hit> kDense = {{"a", 0.9f, {}}, {"b", 0.8f, {}}, {"c", 0.5f, {}}};
const std::vector<Hit> kKeyword = {{"d", 12.0f, {}}, {"c", 10.0f, {}}, {"a", 2.0f, {}}};

TEST(Fusion, AlphaWeighsTheTwoSides) {
  struct Case {
    float alpha;
    std::vector<std::string> order;
  } cases[] = {
      // Vectors alone, then the keyword-only document last (it scores 0 on the dense side).
      {1.0f, {"a", "b", "c", "d"}},
      // Keywords alone: the dense-only document b scores 0 and keeps its place behind them.
      {0.0f, {"d", "c", "a", "b"}},
      // Dense a 1, b .75, c 0 (min-max); keyword d 1, c 10/12, a 2/12 (share of the best).
      // a: .5 + .5/6 = .583; d: .5; c: .5*10/12 = .417; b: .375.
      {0.5f, {"a", "d", "c", "b"}},
      // d: .7; c: .7*10/12 = .583 beats a (.3 + .7/6 = .417) and b (.225).
      {0.3f, {"d", "c", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    EXPECT_EQ(ids_of(fuse(kDense, kKeyword, c.alpha, 10)), c.order);
  }
}

TEST(Fusion, KeepsEachSidesScoreAndTruncates) {
  const auto fused = fuse(kDense, kKeyword, 0.5f, 2);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].hit.id, "a");
  EXPECT_FLOAT_EQ(fused[0].hit.score, 0.5f + 0.5f * 2.0f / 12.0f);
  EXPECT_EQ(fused[0].dense, 0.9f);
  EXPECT_EQ(fused[0].keyword, 2.0f);
  EXPECT_EQ(fused[1].hit.id, "d");
  EXPECT_FALSE(fused[1].dense);
  EXPECT_EQ(fused[1].keyword, 12.0f);
}

TEST(Fusion, OneSideEmptyOrFlat) {
  // No keyword hits: the dense order stands.
  EXPECT_EQ(ids_of(fuse(kDense, {}, 0.3f, 10)), (std::vector<std::string>{"a", "b", "c"}));
  // A side whose candidates all score the same gives each the full weight.
  const std::vector<Hit> flat = {{"x", 3.0f, {}}, {"y", 3.0f, {}}};
  const auto fused = fuse({}, flat, 0.25f, 10);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_FLOAT_EQ(fused[0].hit.score, 0.75f);
  EXPECT_EQ(fused[0].hit.id, "x");
}

TEST(Fusion, MetadataFromWhicheverSideHasIt) {
  const std::vector<Hit> dense = {{"a", 1.0f, std::nullopt}};
  const std::vector<Hit> keyword = {{"a", 1.0f, nlohmann::json{{"k", "v"}}}};
  const auto fused = fuse(dense, keyword, 0.5f, 10);
  ASSERT_EQ(fused.size(), 1u);
  ASSERT_TRUE(fused[0].hit.metadata);
  EXPECT_EQ((*fused[0].hit.metadata)["k"], "v");
}

}  // namespace
}  // namespace zorv::embedder::retrieval
