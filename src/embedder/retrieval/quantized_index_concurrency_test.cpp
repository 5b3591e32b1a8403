// Adds, removals, searches and clears on one index from several threads; the invariants must
// hold afterwards and every search must see a consistent index.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "embedder/retrieval/quantized_index.h"

namespace zorv::embedder::retrieval {
namespace {

// Two writers and two readers share one index, and the final checks run on this thread after all
// four are joined. Readers count what goes wrong in atomics instead of asserting, so that one bad
// hit does not end their loop and the totals can be compared at the end.
void hammer(protocol::VectorPrecision precision) {
  constexpr std::size_t kDims = 24;
  constexpr int kRounds = 300;
  QuantizedIndex index(kDims, precision);
  std::atomic<int> search_failures{0};
  std::atomic<int> bad_hits{0};

  auto writer = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> id_dist(0, 199);
    std::normal_distribution<float> value(0.0f, 1.0f);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> ids;
      std::vector<std::vector<float>> vectors;
      std::vector<std::optional<nlohmann::json>> meta;
      for (int i = 0; i < 8; ++i) {
        const int id = id_dist(rng);
        // The id holds all that a reader needs to judge a hit: 7 becomes "b3::7" with metadata n
        // "7". Both writers draw from the same 200 ids, so adds are a mix of new entries and
        // replacements.
        ids.push_back("b" + std::to_string(id % 4) + "::" + std::to_string(id));
        std::vector<float> v(kDims);
        for (auto& x : v) x = value(rng);
        vectors.push_back(std::move(v));
        meta.push_back(nlohmann::json{{"n", std::to_string(id)}});
      }
      ASSERT_TRUE(index.add_with_metadata(ids, vectors, meta));
      for (int i = 0; i < 3; ++i) {
        const int id = id_dist(rng);
        index.remove("b" + std::to_string(id % 4) + "::" + std::to_string(id));
      }
      // True in rounds 96, 193 and 290, so each writer goes on adding for nine rounds after its
      // last clear, before the final checks.
      if (round % 97 == 96) index.clear();
    }
  };
  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<float> q(kDims);
      for (auto& x : q) x = value(rng);
      // Even rounds filter by an upper-case "B1", which has to select the ids that begin with
      // "b1::"; odd rounds search without a filter.
      const Filters filters = round % 2 ? Filters{} : Filters{{"book", "B1"}};
      const auto hits = index.search_with_filters(q, 20, filters);
      if (!hits) {
        ++search_failures;
        continue;
      }
      for (const Hit& hit : *hits) {
        // Metadata travels with its id.
        const std::string n = hit.id.substr(hit.id.find("::") + 2);
        if (!hit.metadata || (*hit.metadata)["n"] != n) ++bad_hits;
        if (!filters.empty() && hit.id.rfind("b1::", 0) != 0) ++bad_hits;
      }
      (void)index.get_vector("b1::1");
      (void)index.doc_count();
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(writer, 1u);
  threads.emplace_back(writer, 2u);
  threads.emplace_back(reader, 3u);
  threads.emplace_back(reader, 4u);
  for (auto& t : threads) t.join();

  EXPECT_EQ(search_failures.load(), 0);
  EXPECT_EQ(bad_hits.load(), 0);
  const auto status = index.check_invariants();
  EXPECT_TRUE(status) << (status ? "" : status.error().message());
  // Every remaining id is found at its position and its vector reads back.
  for (std::size_t p = 0; p < index.doc_count(); ++p) {
    // With the threads joined, doc_count and the positions stay put during this walk, so an id
    // read at p must map back to p.
    const auto id = index.id_at(p);
    ASSERT_TRUE(id);
    EXPECT_EQ(index.position_of(*id), p);
    EXPECT_TRUE(index.get_vector(*id));
  }
}

TEST(QuantizedIndexConcurrency, Int8StaysConsistent) {
  hammer(protocol::VectorPrecision::Int8);
}
TEST(QuantizedIndexConcurrency, Fp16StaysConsistent) {
  hammer(protocol::VectorPrecision::Fp16);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
