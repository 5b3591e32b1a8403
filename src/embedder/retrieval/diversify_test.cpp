#include "embedder/retrieval/diversify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorv::embedder::retrieval {
namespace {

using nlohmann::json;

// Two near-duplicates at the top and a different document below them: relevance alone keeps the
// duplicates together, a lower lambda brings the different one up.
TEST(Mmr, NearDuplicatesMakeRoomForOtherDocuments) {
  const std::vector<float> scores{0.95f, 0.94f, 0.80f, 0.20f};
  const std::vector<std::vector<float>> vectors{
      {1.0f, 0.0f, 0.0f}, {0.99f, 0.05f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  EXPECT_EQ(mmr_order(scores, vectors, 1.0f, 4), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(mmr_order(scores, vectors, 0.5f, 3), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(mmr_order(scores, vectors, 0.7f, 2), (std::vector<std::size_t>{0, 2}));
}

TEST(Mmr, EdgeCases) {
  // No candidates, k beyond the candidates, equal scores (kept in order at lambda 1).
  EXPECT_TRUE(mmr_order({}, {}, 0.5f, 3).empty());
  const std::vector<float> equal{0.5f, 0.5f, 0.5f};
  const std::vector<std::vector<float>> same(3, std::vector<float>{1.0f, 0.0f});
  EXPECT_EQ(mmr_order(equal, same, 1.0f, 10), (std::vector<std::size_t>{0, 1, 2}));
  // A candidate without a vector is similar to nothing: it beats a duplicate of the first.
  const std::vector<float> scores{1.0f, 0.9f, 0.8f};
  const std::vector<std::vector<float>> vectors{{1.0f, 0.0f}, {1.0f, 0.0f}, {}};
  EXPECT_EQ(mmr_order(scores, vectors, 0.5f, 2), (std::vector<std::size_t>{0, 2}));
}

TEST(LimitPerValue, KeepsAtMostCountPerValue) {
  const std::vector<std::optional<json>> metadata{
      json{{"file", "a"}},
      json{{"file", "a"}},
      json{{"file", "b"}},
      json{{"file", "a"}},
      std::nullopt,        // no metadata: never limited
      json{{"other", 1}},  // no key: never limited
      json{{"file", "b"}},
      json{{"file", 1}},  // numbers: 1 and 1.0 are one value
      json{{"file", 1.0}},
      json{{"file", "1"}},             // a string is another value
      json{{"doc", {{"file", "a"}}}},  // nested: reached through "doc.file" only
  };
  struct Case {
    std::string path;
    std::size_t count;
    std::size_t k;
    std::vector<std::size_t> kept;
  };
  const std::vector<Case> cases{
      {"file", 1, 100, {0, 2, 4, 5, 7, 9, 10}},
      {"file", 2, 100, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {"file", 1, 3, {0, 2, 4}},
      {"doc.file", 1, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"missing", 1, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit_per_value(metadata, c.path, c.count, c.k), c.kept)
        << c.path << " count " << c.count << " k " << c.k;
  }
}

}  // namespace
}  // namespace zorv::embedder::retrieval
