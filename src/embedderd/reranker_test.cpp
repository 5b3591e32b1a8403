/*
 * Checks ranking by order and relative score instead of exact values, apart from the zero given to
 * a text that shares no word with the query. The candidate lists are small enough for the expected
 * order to be worked out by hand.
 */
#include "embedderd/reranker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zorv::embedderd {
namespace {

std::vector<std::size_t> order(const std::vector<RerankScore>& scores) {
  std::vector<std::size_t> out;
  for (const auto& s : scores) out.push_back(s.index);
  return out;
}

TEST(Rerank, SortsByDescendingScore) {
  const std::vector<std::string_view> docs = {
      "The Eiffel Tower is a landmark.",
      "Paris is the capital of France.",
      "France exports wine and cheese.",
      "Berlin is the capital of Germany.",
  };
  auto scores = rerank("capital of France", docs, std::nullopt);
  ASSERT_EQ(scores.size(), docs.size());
  // Candidate 1 holds all three query words in sequence, while candidate 0 holds none of them and
  // so must score exactly 0.
  EXPECT_EQ(scores.front().index, 1U);
  EXPECT_EQ(scores.back().index, 0U);
  EXPECT_EQ(scores.back().score, 0.0F);
  for (std::size_t i = 1; i < scores.size(); ++i) EXPECT_GE(scores[i - 1].score, scores[i].score);
}

// Both texts hold the query words once and have five words each, so only the pair bonus can
// separate them. The scattered text comes first, so a tie would leave the wrong order.
TEST(Rerank, PhraseInOrderBeatsSameWordsScattered) {
  const std::vector<std::string_view> docs = {
      "york new in the city",
      "the city of new york",
  };
  auto scores = rerank("new york", docs, std::nullopt);
  EXPECT_THAT(order(scores), ::testing::ElementsAre(1U, 0U));
  EXPECT_GT(scores[0].score, scores[1].score);
}

// No candidate matches either query, so all scores are 0 and the sort must leave the input order
// alone.
TEST(Rerank, EqualScoresKeepCallerOrder) {
  const std::vector<std::string_view> docs = {"alpha", "beta", "gamma", "delta"};
  EXPECT_THAT(order(rerank("unrelated query", docs, std::nullopt)),
              ::testing::ElementsAre(0U, 1U, 2U, 3U));
  EXPECT_THAT(order(rerank("", docs, std::nullopt)), ::testing::ElementsAre(0U, 1U, 2U, 3U));
}

TEST(Rerank, TopKTruncates) {
  const std::vector<std::string_view> docs = {"red apple", "green apple", "red car", "blue sky"};
  struct Case {
    std::optional<std::size_t> top_k;
    std::size_t expected;
  };
  // A limit of 0 asks for no results, unlike an absent one, and a limit above the candidate count
  // changes nothing.
  for (auto [top_k, expected] : {Case{std::nullopt, 4}, Case{0, 0}, Case{2, 2}, Case{10, 4}}) {
    EXPECT_EQ(rerank("red apple", docs, top_k).size(), expected);
  }
  EXPECT_EQ(rerank("red apple", docs, 1).front().index, 0U);
}

TEST(Rerank, NoCandidates) {
  EXPECT_TRUE(rerank("query", {}, 5).empty());
}

}  // namespace
}  // namespace zorv::embedderd
