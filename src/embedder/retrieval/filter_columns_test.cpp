/*
 * Checks the column filters against passes_filters, which serves as the reference answer for each
 * position. Documents keeps ids, metadata and columns in step through put, remove and clear, and
 * expect_same_decisions compares a fresh plan with the reference, run by run. A seeded random test
 * drives this under several bounds, and the fixed cases cover id pieces standing in for metadata,
 * columns that fill up, and memory use.
 */
#include "embedder/retrieval/filter_columns.h"

#include <gtest/gtest.h>

#include "embedder/retrieval/filter_test_support.h"

namespace zorv::embedder::retrieval {
namespace {

using nlohmann::json;

// The documents beside their columns, changed together as the index changes them.
struct Documents {
  explicit Documents(std::size_t max_keys = FilterColumns::kMaxKeys,
                     std::size_t max_values = FilterColumns::kMaxValues)
      : columns(max_keys, max_values) {}

  void put(std::string_view id, std::optional<json> meta) {
    std::unique_ptr<json> owned = meta ? std::make_unique<json>(std::move(*meta)) : nullptr;
    if (const auto p = ids.find(id)) {
      // A known id keeps its position; the new metadata is stored first because the columns read
      // it through the stored pointer.
      metadata[*p] = std::move(owned);
      columns.assign(*p, metadata[*p].get());
      return;
    }
    ids.push_back(id);
    metadata.push_back(std::move(owned));
    columns.push_back(metadata.back().get());
  }
  // All three containers must move their last entry into p, or a position would no longer name the
  // same document in each.
  void remove(std::size_t p) {
    ids.swap_remove(p);
    metadata[p] = std::move(metadata.back());
    metadata.pop_back();
    columns.swap_remove(p);
  }
  void clear() {
    ids.clear();
    metadata.clear();
    columns.clear();
  }

  // Checks the plan against passes_filters at every position, deciding [begin, begin + n) runs
  // of `chunk` positions; adds the number passing to `total`.
  void expect_same_decisions(const Filters& filters, std::size_t chunk,
                             std::size_t* total = nullptr) const {
    const FilterPlan plan(columns, filters);
    std::vector<std::uint8_t> pass(chunk);
    for (std::size_t begin = 0; begin < ids.size(); begin += chunk) {
      const std::size_t n = std::min(chunk, ids.size() - begin);
      const std::size_t passing = plan.decide(begin, n, ids, metadata, pass.data());
      std::size_t want_passing = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t p = begin + r;
        const bool want = passes_filters(ids.at(p), metadata[p].get(), filters);
        want_passing += want ? 1 : 0;
        // A failed ASSERT leaves only this function, hence the ASSERT_NO_FATAL_FAILURE around the
        // calls.
        ASSERT_EQ(pass[r] != 0, want)
            << "id '" << ids.at(p) << "' metadata " << (metadata[p] ? metadata[p]->dump() : "none")
            << " filters " << json(filters).dump();
      }
      ASSERT_EQ(passing, want_passing);
      if (total != nullptr) *total += passing;
      if (plan.passes_nothing()) {
        ASSERT_EQ(passing, 0u);
      }
    }
  }

  IdTable ids;
  std::vector<std::unique_ptr<json>> metadata;
  FilterColumns columns;
};

struct Bounds {
  const char* name;
  std::size_t max_keys;
  std::size_t max_values;
  std::size_t extra_keys;
  std::size_t extra_values;
};

class FilterColumnsDifferential : public ::testing::TestWithParam<Bounds> {};

// Random adds, replacements, removals and clears; after each round, random filters decide every
// position exactly as passes_filters does, whatever the columns could hold.
TEST_P(FilterColumnsDifferential, DecidesAsPassesFilters) {
  const Bounds& bounds = GetParam();
  testing::RandomFilterData data(42, bounds.extra_keys, bounds.extra_values);
  Documents docs(bounds.max_keys, bounds.max_values);
  std::size_t total_passing = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t changes = 1 + data.below(80);
    for (std::size_t i = 0; i < changes; ++i) {
      const std::size_t what = data.below(10);
      // With no documents there is nothing to remove, so an addition is forced whatever the draw.
      if (what < 7 || docs.ids.size() == 0) {
        docs.put(data.id(), data.metadata());  // an id already present is replaced
      } else {
        docs.remove(data.below(docs.ids.size()));
      }
    }
    // Rounds 24 and 49 end empty, so their filters run over no positions and the next round
    // rebuilds the columns from nothing.
    if (round % 25 == 24) docs.clear();
    ASSERT_EQ(docs.columns.size(), docs.ids.size());
    ASSERT_LE(docs.columns.column_count(), bounds.max_keys);
    for (int f = 0; f < 20; ++f) {
      const Filters filters = data.filters();
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        ASSERT_NO_FATAL_FAILURE(docs.expect_same_decisions(filters, chunk, &total_passing));
      }
    }
  }
  EXPECT_GT(total_passing, 300u);  // the filters do pass documents, not only fail them
}

// A max_keys of 3 or 4 can leave keys without a column, and a max_values of 5 or 6 can make a
// column compact or drop, so the fallback paths are tried too.
INSTANTIATE_TEST_SUITE_P(Bounds, FilterColumnsDifferential,
                         ::testing::Values(Bounds{"defaults", FilterColumns::kMaxKeys,
                                                  FilterColumns::kMaxValues, 0, 0},
                                           Bounds{"few_keys", 3, FilterColumns::kMaxValues, 6, 0},
                                           Bounds{"few_values", FilterColumns::kMaxKeys, 6, 0, 20},
                                           Bounds{"both", 4, 5, 10, 40}),
                         [](const auto& b) { return std::string(b.param.name); });

TEST(FilterColumns, IdPiecesStandInWhereMetadataHasNoString) {
  Documents docs;
  docs.put("Moby::p7::c::Art", std::nullopt);
  // A number is not a candidate, so book falls back to the id here; in the next document the
  // string MOBY takes precedence over the id.
  docs.put("moby", json{{"book", 7}});
  docs.put("other::p7", json{{"book", "MOBY"}, {"topic", "sea"}});
  docs.put("x::p7::c::art", json::array({"book"}));
  const Filters cases[] = {{{"book", "moby"}}, {{"page", "P7"}},
                           {{"topic", "art"}}, {{"topic", "SEA"}},
                           {{"book", "x"}},    {{"book", "nothing"}},
                           {{"color", "red"}}, {{"page", "p7"}, {"topic", "art"}}};
  for (const Filters& filters : cases)
    ASSERT_NO_FATAL_FAILURE(docs.expect_same_decisions(filters, 3));
  // color has no column, no key was left unindexed and no id piece stands in, so the plan can rule
  // out each document at once.
  const FilterPlan nothing(docs.columns, {{"color", "red"}});
  EXPECT_TRUE(nothing.passes_nothing());
  const FilterPlan absent_value(docs.columns, {{"book", "nothing"}});
  EXPECT_FALSE(absent_value.passes_nothing());  // the ids may still hold it
}

// A full column forgets the values no position holds any more before it gives up.
TEST(FilterColumns, ValuesNoLongerHeldAreForgotten) {
  Documents docs(FilterColumns::kMaxKeys, 4);
  // With room for 4 values, c0 to c3 take ids 1 to 4. c4 finds the column full while the position
  // still holds c3, so compact keeps c3 as 1 and c4 becomes 2. The same repeats every three
  // values.
  for (int i = 0; i < 40; ++i) docs.put("d", json{{"color", "c" + std::to_string(i)}});
  EXPECT_EQ(docs.columns.column_count(), 1u);
  ASSERT_NO_FATAL_FAILURE(docs.expect_same_decisions({{"color", "C39"}}, 1));
  ASSERT_NO_FATAL_FAILURE(docs.expect_same_decisions({{"color", "c38"}}, 1));
  // Five values held at once are more than the column keeps: filters on the key go to the
  // documents.
  for (int i = 0; i < 5; ++i) docs.put("e" + std::to_string(i), json{{"color", std::to_string(i)}});
  // When 3 arrives the column holds c39, 0, 1 and 2: 4 live values doubled exceed the bound of 4,
  // so compact refuses and the column is dropped.
  EXPECT_EQ(docs.columns.column_count(), 0u);
  ASSERT_NO_FATAL_FAILURE(docs.expect_same_decisions({{"color", "3"}}, 2));
  ASSERT_NO_FATAL_FAILURE(docs.expect_same_decisions({{"color", "c39"}}, 2));
  // clear also forgets the dropped key, so the same key may open a column again.
  docs.clear();
  docs.put("f", json{{"color", "red"}});
  EXPECT_EQ(docs.columns.column_count(), 1u);
}

TEST(FilterColumns, CostFourBytesPerDocumentAndKey) {
  Documents docs;
  // No column exists yet; the size is remembered, and each column opened later allocates 10000
  // entries at once instead of growing past them.
  docs.columns.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    docs.put("d" + std::to_string(i), json{{"group", "g" + std::to_string(i % 100)},
                                           {"half", "h" + std::to_string(i % 2)},
                                           {"n", i}});
  }
  EXPECT_EQ(docs.columns.column_count(), 2u);
  // Two columns of 10000 entries take 80000 bytes, n being a number without a column; the other
  // 20000 leave room for the 102 distinct values and the bookkeeping.
  EXPECT_LT(docs.columns.memory_bytes(), 2 * 10000 * 4 + 20000);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
