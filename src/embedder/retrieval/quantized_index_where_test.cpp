// Searches with a `where` expression against an unfiltered search of every document filtered
// afterwards with Where::matches: the same ids in the same order, with the scan cut into parts
// and filters that pass many documents (scored first) and few (decided first).

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "embedder/retrieval/quantized_index.h"
#include "embedder/retrieval/where_test_support.h"

namespace zorv::embedder::retrieval {
namespace {

using nlohmann::json;

constexpr std::size_t kDims = 8;
constexpr std::size_t kDocs = 6000;

class WhereSearch : public ::testing::TestWithParam<protocol::VectorPrecision> {
 protected:
  // Four threads on parts of 2048 positions: the vectors are short, so the pool is told that
  // little work is worth a part.
  WhereSearch() : pool_(3, 1024), index_(kDims, GetParam()) { index_.set_scan_pool(&pool_); }

  std::vector<float> vector() {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(kDims);
    for (float& x : v) x = dist(rng_);
    return v;
  }

  void add(std::size_t n, std::size_t first_id) {
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    std::vector<std::optional<json>> metadata;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back("doc-" + std::to_string(first_id + i));
      // Every tenth vector repeats an earlier one, so that equal scores straddle chunks and parts.
      vectors.push_back(i % 10 == 9 && !vectors.empty() ? vectors[data_.below(vectors.size())]
                                                        : vector());
      std::optional<json> meta = data_.metadata();
      // "rank" passes about 1% (rank < 1) or most (rank >= 1) of the documents.
      if (meta && meta->is_object()) (*meta)["rank"] = data_.below(100);
      metadata.push_back(std::move(meta));
    }
    ASSERT_TRUE(index_.add_with_metadata(ids, vectors, metadata));
  }

  // Every expression, with top_k beyond the count and a small one, gives the unfiltered ranking
  // filtered with Where::matches (and `filters`); count_where and ids_where agree with it.
  void expect_reference_results(const std::vector<json>& expressions, const Filters& filters = {}) {
    ASSERT_TRUE(index_.check_invariants());
    const std::size_t count = index_.doc_count();
    for (const json& expression : expressions) {
      const auto where = parse_where(expression);
      ASSERT_TRUE(where) << expression.dump();
      const auto query = vector();
      const auto all = index_.search(query, count);
      ASSERT_TRUE(all);
      ASSERT_EQ(all->size(), count);
      std::vector<Hit> want;
      for (const Hit& hit : *all) {
        const json* meta = hit.metadata ? &*hit.metadata : nullptr;
        if (where->matches(meta) && passes_filters(hit.id, meta, filters)) want.push_back(hit);
      }
      for (const std::size_t k : {count + 1, std::size_t{10}}) {
        const auto got = index_.search_with_filters(query, k, filters, &*where);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), std::min(k, want.size())) << expression.dump();
        for (std::size_t i = 0; i < got->size(); ++i) {
          ASSERT_EQ((*got)[i].id, want[i].id) << expression.dump() << " rank " << i;
          ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                    std::bit_cast<std::uint32_t>(want[i].score));
        }
      }
      if (!filters.empty()) continue;
      std::vector<std::string> ids;
      for (std::size_t p = 0; p < count; ++p) {
        const std::string id = *index_.id_at(p);
        const auto meta = index_.get_metadata(id);
        if (where->matches(meta ? &*meta : nullptr)) ids.push_back(id);
      }
      EXPECT_EQ(index_.count_where(*where), ids.size()) << expression.dump();
      EXPECT_EQ(index_.ids_where(*where), ids) << expression.dump();
      if (want.size() > 0 && want.size() < count) ++telling_;
    }
  }

  std::vector<json> expressions(std::size_t random) {
    std::vector<json> list = {
        json::object(),
        json::parse(R"({"rank": {"$lt": 1}})"),
        json::parse(R"({"rank": {"$gte": 1}})"),
        json::parse(R"({"rank": {"$in": [3, 50, 97]}})"),
        json::parse(R"({"rank": {"$nin": [3, 50, 97]}})"),
        json::parse(R"({"$or": [{"rank": 0}, {"s": "ab"}]})"),
        json::parse(R"({"$not": {"rank": {"$gte": 2}}})"),
        json::parse(R"({"never": 1})"),
        json::parse(R"({"o.a": {"$exists": true}})"),
    };
    for (std::size_t i = 0; i < random; ++i) list.push_back(data_.expression());
    return list;
  }

  ScanPool pool_;
  QuantizedIndex index_;
  testing::RandomWhereData data_{23};
  std::mt19937 rng_{5};
  std::size_t telling_ = 0;
};

TEST_P(WhereSearch, MatchesTheFilteredFullRanking) {
  ASSERT_NO_FATAL_FAILURE(add(kDocs, 0));
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(expressions(40)));

  // Removals, replaced metadata and new documents.
  for (int i = 0; i < 700; ++i) index_.remove(*index_.id_at(data_.below(index_.doc_count())));
  ASSERT_NO_FATAL_FAILURE(add(1500, kDocs - 800));
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(expressions(20)));
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(expressions(5), {{"s", "A"}}));
  EXPECT_GT(telling_, 30u);

  index_.clear();
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(expressions(2)));
}

INSTANTIATE_TEST_SUITE_P(Precisions, WhereSearch,
                         ::testing::Values(protocol::VectorPrecision::Int8,
                                           protocol::VectorPrecision::Fp16),
                         [](const auto& p) {
                           return p.param == protocol::VectorPrecision::Int8 ? "int8" : "fp16";
                         });

}  // namespace
}  // namespace zorv::embedder::retrieval
