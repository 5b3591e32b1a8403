#include "embedder/retrieval/where_plan.h"

#include <gtest/gtest.h>

#include "embedder/retrieval/where_test_support.h"

namespace zorv::embedder::retrieval {
namespace {

using nlohmann::json;

// The documents beside their columns, changed together as the index changes them.
struct Documents {
  explicit Documents(std::size_t max_paths = WhereColumns::kMaxPaths,
                     std::size_t max_strings = WhereColumns::kMaxStrings)
      : columns(max_paths, max_strings) {}

  void add(std::optional<json> meta) {
    metadata.push_back(meta ? std::make_unique<json>(std::move(*meta)) : nullptr);
    columns.push_back(metadata.back().get());
  }
  void replace(std::size_t p, std::optional<json> meta) {
    metadata[p] = meta ? std::make_unique<json>(std::move(*meta)) : nullptr;
    columns.assign(p, metadata[p].get());
  }
  void remove(std::size_t p) {
    metadata[p] = std::move(metadata.back());
    metadata.pop_back();
    columns.swap_remove(p);
  }

  // Decides every position in runs of `chunk`, from scratch and refining a seeded random mask,
  // and checks both against Where::matches; returns how many positions match.
  std::size_t expect_same_decisions(const json& expression, std::size_t chunk,
                                    unsigned mask_seed = 1) const {
    const auto where = parse_where(expression);
    EXPECT_TRUE(where) << expression.dump();
    if (!where) return 0;
    const WherePlan plan(columns, *where);
    std::mt19937 rng(mask_seed);
    std::vector<std::uint8_t> pass(chunk);
    std::vector<std::uint8_t> refined(chunk);
    std::size_t matching = 0;
    for (std::size_t begin = 0; begin < metadata.size(); begin += chunk) {
      const std::size_t n = std::min(chunk, metadata.size() - begin);
      const std::size_t passing = plan.decide(begin, n, metadata, pass.data());
      for (std::size_t r = 0; r < n; ++r) refined[r] = static_cast<std::uint8_t>(rng() % 2);
      std::vector<std::uint8_t> before(refined.begin(), refined.begin() + n);
      const std::size_t refined_passing = plan.refine(begin, n, metadata, refined.data());
      std::size_t want_passing = 0;
      std::size_t want_refined = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const json* meta = metadata[begin + r].get();
        const bool want = where->matches(meta);
        want_passing += want ? 1 : 0;
        want_refined += want && before[r] != 0 ? 1 : 0;
        EXPECT_EQ(pass[r], want ? 1 : 0)
            << "metadata " << (meta ? meta->dump() : "none") << " where " << expression.dump();
        EXPECT_EQ(refined[r], want && before[r] != 0 ? 1 : 0)
            << "refined, metadata " << (meta ? meta->dump() : "none") << " where "
            << expression.dump();
        if (::testing::Test::HasFailure()) return 0;
      }
      EXPECT_EQ(passing, want_passing);
      EXPECT_EQ(refined_passing, want_refined);
      if (plan.passes_nothing()) {
        EXPECT_EQ(passing, 0u);
      }
      if (plan.passes_everything()) {
        EXPECT_EQ(passing, n);
      }
      matching += passing;
    }
    return matching;
  }

  std::vector<std::unique_ptr<json>> metadata;
  WhereColumns columns;
};

struct Bounds {
  const char* name;
  std::size_t max_paths;
  std::size_t max_strings;
};

class WherePlanDifferential : public ::testing::TestWithParam<Bounds> {
 protected:
  WherePlanDifferential() : docs_(GetParam().max_paths, GetParam().max_strings) {}

  // Random expressions over all positions; counts those that match some documents and fail
  // others, so that the check is known to tell results apart.
  void expect_same_decisions(std::size_t expressions) {
    ASSERT_TRUE(docs_.columns.check_invariants());
    ASSERT_EQ(docs_.columns.size(), docs_.metadata.size());
    ASSERT_LE(docs_.columns.column_count(), GetParam().max_paths);
    constexpr std::size_t kChunks[] = {1, 64, 300, 1024, 5000};
    for (std::size_t e = 0; e < expressions; ++e) {
      const json expression = data_.expression();
      const std::size_t matching = docs_.expect_same_decisions(
          expression, kChunks[e % std::size(kChunks)], static_cast<unsigned>(e));
      ASSERT_FALSE(HasFailure());
      if (matching > 0 && matching < docs_.metadata.size()) ++telling_;
    }
  }

  testing::RandomWhereData data_{17};
  Documents docs_;
  std::size_t telling_ = 0;
};

TEST_P(WherePlanDifferential, DecidesAsWhereMatchesThroughEveryChange) {
  for (int i = 0; i < 3000; ++i) docs_.add(data_.metadata());
  ASSERT_NO_FATAL_FAILURE(expect_same_decisions(1500));

  // Replaced metadata, removals from anywhere, and new documents after them.
  for (int i = 0; i < 600; ++i) docs_.replace(data_.below(docs_.metadata.size()), data_.metadata());
  for (int i = 0; i < 600; ++i) docs_.remove(data_.below(docs_.metadata.size()));
  for (int i = 0; i < 300; ++i) docs_.add(data_.metadata());
  ASSERT_NO_FATAL_FAILURE(expect_same_decisions(600));

  docs_.metadata.clear();
  docs_.columns.clear();
  EXPECT_EQ(docs_.columns.column_count(), 0u);
  for (int i = 0; i < 500; ++i) docs_.add(data_.metadata());
  ASSERT_NO_FATAL_FAILURE(expect_same_decisions(300));
  EXPECT_GT(telling_, 800u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, WherePlanDifferential,
    ::testing::Values(Bounds{"defaults", WhereColumns::kMaxPaths, WhereColumns::kMaxStrings},
                      Bounds{"two_paths_four_strings", 2, 4}, Bounds{"no_paths", 0, 4}),
    [](const auto& b) { return std::string(b.param.name); });

// Paths more than WhereColumns::kMaxDepth objects deep get no column; expressions on them are
// decided from the documents.
TEST(WherePlan, DeepPathsGoToTheDocuments) {
  Documents docs;
  json deep = 7;
  std::string path = "k";
  for (int i = 0; i < 40; ++i) {
    deep = json{{"k", deep}};
    if (i > 0) path += ".k";
  }
  docs.add(deep);
  docs.add(json{{"k", 1}});
  const std::string at_33 = path.substr(0, 33 * 2 - 1);
  for (const json& expression :
       {json{{path, 7}}, json{{path, {{"$exists", false}}}}, json{{at_33, {{"$exists", true}}}},
        json{{"k", {{"$exists", true}}}}, json{{"k", 1}}}) {
    docs.expect_same_decisions(expression, 2);
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  EXPECT_EQ(docs.expect_same_decisions(json{{path, 7}}, 2), 1u);
}

// A path that held an object gets no column even when it later holds a scalar: the earlier
// documents' objects would be missing from it.
TEST(WherePlan, PathsHoldingObjectsAndScalars) {
  Documents docs;
  docs.add(json::parse(R"({"a": {"b": 1}})"));
  docs.add(json::parse(R"({"a": 5, "c": "x"})"));
  docs.add(json::parse(R"({"a": "b", "c": {"d": 2}})"));
  const char* const expressions[] = {
      R"({"a": 5})",
      R"({"a": {"$exists": true}})",
      R"({"a.b": 1})",
      R"({"a.b": {"$exists": false}})",
      R"({"a": {"$eq": {"b": 1}}})",
      R"({"a": {"$ne": {"b": 1}}})",
      R"({"c": {"$exists": true}})",
      R"({"c": {"$eq": {"d": 2.0}}})",
      R"({"c.d": {"$gt": 1}})",
      R"({"c": {"$nin": ["x"]}})",
  };
  const std::size_t want[] = {1, 3, 1, 2, 1, 2, 2, 1, 1, 1};
  for (std::size_t i = 0; i < std::size(expressions); ++i) {
    EXPECT_EQ(docs.expect_same_decisions(json::parse(expressions[i]), 3), want[i])
        << expressions[i];
  }
}

TEST(WherePlan, ConstantsOnPathsNoDocumentHolds) {
  Documents docs;
  docs.add(json{{"a", 1}});
  docs.add(std::nullopt);
  const auto check = [&](const char* text, bool nothing, bool everything) {
    const auto where = parse_where(json::parse(text));
    ASSERT_TRUE(where);
    const WherePlan plan(docs.columns, *where);
    EXPECT_EQ(plan.passes_nothing(), nothing) << text;
    EXPECT_EQ(plan.passes_everything(), everything) << text;
  };
  check(R"({"never": 1})", true, false);
  check(R"({"never": {"$exists": false}})", false, true);
  check(R"({"$not": {"never": {"$gt": 1}}})", false, true);
  check(R"({"$or": [{"never": 1}, {"a": 1}]})", false, false);
  check(R"({"$and": [{"never": 1}, {"a": 1}]})", true, false);
  check(R"({})", false, true);
}

// A column forgets strings no position holds any more before it drops its strings; then string
// tests on the path go to the documents, and numbers keep their column.
TEST(WherePlan, StringsPastTheBoundGoToTheDocuments) {
  Documents docs(WhereColumns::kMaxPaths, 4);
  docs.add(json{{"s", "v0"}});
  for (int i = 1; i <= 40; ++i) docs.replace(0, json{{"s", "v" + std::to_string(i)}});
  ASSERT_TRUE(docs.columns.check_invariants());
  EXPECT_EQ(docs.expect_same_decisions(json{{"s", "v40"}}, 1), 1u);
  EXPECT_EQ(docs.expect_same_decisions(json{{"s", "v3"}}, 1), 0u);
  // Seven strings held at once: more than the column keeps.
  for (int i = 0; i < 6; ++i) docs.add(json{{"s", "x" + std::to_string(i)}, {"n", i}});
  ASSERT_TRUE(docs.columns.check_invariants());
  EXPECT_EQ(docs.expect_same_decisions(json{{"s", "x3"}}, 4), 1u);
  EXPECT_EQ(docs.expect_same_decisions(json{{"s", {{"$gte", "w"}}}}, 4), 6u);
  EXPECT_EQ(docs.expect_same_decisions(json{{"s", {{"$ne", "v40"}}}}, 4), 6u);
  EXPECT_EQ(docs.expect_same_decisions(json{{"n", {{"$in", {1, 2, 9}}}}}, 4), 2u);
  EXPECT_EQ(docs.columns.column_count(), 2u);
}

TEST(WhereColumns, CostPerDocumentFollowsTheKindsHeld) {
  Documents docs;
  docs.columns.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    docs.add(json{{"group", "g" + std::to_string(i % 100)}, {"n", i}, {"flag", i % 2 == 0}});
  }
  EXPECT_EQ(docs.columns.column_count(), 3u);
  // A kind byte per column, a double for "n" and a string id for "group".
  EXPECT_LT(docs.columns.memory_bytes(), 10000 * (3 + 8 + 4) + 20000);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
