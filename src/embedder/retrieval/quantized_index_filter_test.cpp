// Filtered searches against a reference built from passes_filters and the quantized dot product,
// bit for bit, while the index is changed in every way it can be: adds, replacements, loads from
// stored bytes, removals, clears and a reload into a fresh index (a restart).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "embedder/retrieval/filter_test_support.h"
#include "embedder/retrieval/quantized_index.h"
#include "embedder/retrieval/vector_encoding.h"

namespace zorv::embedder::retrieval {
namespace {

using nlohmann::json;

constexpr std::size_t kDims = 8;

class FilteredSearch : public ::testing::TestWithParam<protocol::VectorPrecision> {
 protected:
  // Four parts, whatever this machine has: the vectors are short, so the pool is told that
  // little work is worth a part.
  FilteredSearch() : pool_(3, 64 * 1024) {}

  std::unique_ptr<QuantizedIndex> make_index() {
    auto index = std::make_unique<QuantizedIndex>(kDims, GetParam());
    index->set_scan_pool(&pool_);
    return index;
  }

  std::vector<float> vector() {
    // Few distinct vectors, so that equal scores fall on both sides of chunk and part bounds.
    std::mt19937 rng(static_cast<unsigned>(data_.below(50)));
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(kDims);
    for (float& x : v) x = dist(rng);
    return v;
  }

  void add_batch(QuantizedIndex& index, std::size_t n) {
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    std::vector<std::optional<json>> metadata;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(data_.id() + "#" + std::to_string(data_.below(60000)));
      vectors.push_back(vector());
      metadata.push_back(data_.metadata());
    }
    ASSERT_TRUE(index.add_with_metadata(ids, vectors, metadata));
  }

  // The same as add_batch, through the path that loads stored documents.
  void add_stored_batch(QuantizedIndex& index, std::size_t n) {
    std::vector<std::string> ids;
    std::vector<std::string> bytes;
    std::vector<std::optional<json>> metadata;
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(data_.id() + "#" + std::to_string(data_.below(60000)));
      const auto b = vector_to_bytes(GetParam(), vector());
      bytes.emplace_back(b.begin(), b.end());
      metadata.push_back(data_.metadata());
    }
    std::vector<QuantizedIndex::StoredEntry> entries;
    for (std::size_t i = 0; i < n; ++i)
      entries.push_back({ids[i], bytes[i], metadata[i] ? &metadata[i] : nullptr});
    ASSERT_TRUE(index.add_stored(entries));
  }

  void remove_some(QuantizedIndex& index, std::size_t n) {
    for (std::size_t i = 0; i < n && index.doc_count() > 0; ++i)
      index.remove(*index.id_at(data_.below(index.doc_count())));
  }

  // A fresh index loaded from this one's contents, as a restart loads stored documents.
  std::unique_ptr<QuantizedIndex> reload(const QuantizedIndex& index) {
    auto loaded = make_index();
    std::vector<std::string> ids;
    std::vector<std::string> bytes;
    std::vector<std::optional<json>> metadata;
    for (std::size_t p = 0; p < index.doc_count(); ++p) {
      ids.push_back(*index.id_at(p));
      const auto b = vector_to_bytes(GetParam(), *index.vector_at(p));
      bytes.emplace_back(b.begin(), b.end());
      metadata.push_back(index.get_metadata(ids.back()));
    }
    std::vector<QuantizedIndex::StoredEntry> entries;
    for (std::size_t i = 0; i < ids.size(); ++i)
      entries.push_back({ids[i], bytes[i], metadata[i] ? &metadata[i] : nullptr});
    EXPECT_TRUE(loaded->add_stored(entries));
    return loaded;
  }

  // Random filters give exactly the stable sort of the passing documents' scores.
  void expect_reference_results(const QuantizedIndex& index, std::size_t filter_count) {
    std::vector<Filters> filter_sets;
    for (std::size_t f = 0; f < filter_count; ++f) {
      // Random filters mostly pass few documents; these two pass many (through the ids' first
      // pieces, and a common metadata value), so that chunks are also scored whole.
      filter_sets.push_back(f % 3 == 1   ? Filters{{"book", "X"}}
                            : f % 3 == 2 ? Filters{{"color", "red"}}
                                         : data_.filters());
    }
    expect_reference_results_for(index, filter_sets);
  }

  void expect_reference_results_for(const QuantizedIndex& index,
                                    const std::vector<Filters>& filter_sets) {
    ASSERT_TRUE(index.check_invariants());
    struct Doc {
      std::string id;
      std::optional<json> metadata;
      QuantizedVector vector;
    };
    std::vector<Doc> docs;
    for (std::size_t p = 0; p < index.doc_count(); ++p) {
      std::string id = *index.id_at(p);
      auto metadata = index.get_metadata(id);
      docs.push_back({std::move(id), std::move(metadata), *index.quantized_at(p)});
    }
    for (const Filters& filters : filter_sets) {
      const auto query = vector();
      const auto q = QuantizedVector::from_f32(query, GetParam());
      std::vector<Hit> all;
      for (const Doc& doc : docs) {
        if (!passes_filters(doc.id, doc.metadata ? &*doc.metadata : nullptr, filters)) continue;
        all.push_back(Hit{doc.id, quantized_dot(q, doc.vector), doc.metadata});
      }
      std::stable_sort(all.begin(), all.end(),
                       [](const Hit& a, const Hit& b) { return a.score > b.score; });
      passing_ += all.size();
      for (const std::size_t k : {std::size_t{1}, std::size_t{10}, all.size() + 1}) {
        const auto got = index.search_with_filters(query, k, filters);
        ASSERT_TRUE(got);
        const std::size_t want = std::min(k, all.size());
        ASSERT_EQ(got->size(), want) << "filters " << json(filters).dump();
        for (std::size_t i = 0; i < want; ++i) {
          ASSERT_EQ((*got)[i].id, all[i].id) << "filters " << json(filters).dump() << " rank " << i;
          ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                    std::bit_cast<std::uint32_t>(all[i].score));
          ASSERT_EQ((*got)[i].metadata, all[i].metadata);
        }
      }
    }
  }

  ScanPool pool_;
  // More keys than the index keeps columns for, so that some filters go to each document.
  testing::RandomFilterData data_{7, 20, 0};
  std::size_t passing_ = 0;
};

TEST_P(FilteredSearch, MatchesTheReferenceThroughEveryChange) {
  auto index = make_index();
  ASSERT_NO_FATAL_FAILURE(add_batch(*index, 20000));
  ASSERT_NO_FATAL_FAILURE(add_stored_batch(*index, 20000));
  ASSERT_GE(index->doc_count(), 32768u);  // long enough to be scanned in parts
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(*index, 12));

  remove_some(*index, 3000);
  ASSERT_NO_FATAL_FAILURE(add_batch(*index, 3000));  // replacements and new ids
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(*index, 12));

  auto restarted = reload(*index);
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(*restarted, 12));

  index->clear();
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(*index, 2));
  ASSERT_NO_FATAL_FAILURE(add_batch(*index, 5000));
  ASSERT_NO_FATAL_FAILURE(expect_reference_results(*index, 12));
  EXPECT_GT(passing_, 40000u);  // the filters do pass documents, not only fail them
}

// A filtered scan that finds most positions passing scores chunks before deciding them, and goes
// back to deciding first when that changes: filters whose share of passing documents changes
// along the index, sharply or in steps, take both ways and switch between them within one part.
TEST_P(FilteredSearch, MatchesTheReferenceWhenTheShareThatPassesChanges) {
  auto index = make_index();
  constexpr std::size_t kDocs = 40000;
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::optional<json>> metadata;
  // Distinct vectors (no ties), so that the best k keep changing all along the scan and chunks
  // are decided from any offset on.
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (std::size_t i = 0; i < kDocs; ++i) {
    ids.push_back("doc-" + std::to_string(i));
    std::vector<float> v(kDims);
    for (float& x : v) x = dist(rng);
    vectors.push_back(std::move(v));
    // "dense then sparse": 90% pass in the first half, 2% in the second; "sparse then dense" the
    // other way round; "bands": all or nothing in bands of 3000 positions.
    const bool first_half = i < kDocs / 2;
    metadata.push_back(
        json{{"dense_then_sparse", (first_half ? i % 10 != 0 : i % 50 == 0) ? "yes" : "no"},
             {"sparse_then_dense", (first_half ? i % 50 == 0 : i % 10 != 0) ? "yes" : "no"},
             {"bands", (i / 3000) % 2 == 0 ? "yes" : "no"}});
  }
  ASSERT_TRUE(index->add_with_metadata(ids, vectors, metadata));
  ASSERT_NO_FATAL_FAILURE(
      expect_reference_results_for(*index, {{{"dense_then_sparse", "yes"}},
                                            {{"sparse_then_dense", "yes"}},
                                            {{"bands", "yes"}},
                                            {{"bands", "no"}},
                                            {{"bands", "yes"}, {"dense_then_sparse", "yes"}}}));
  // The same on one thread, where a single scan runs through every change.
  index->set_scan_pool(nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_reference_results_for(
      *index, {{{"dense_then_sparse", "yes"}}, {{"sparse_then_dense", "yes"}}, {{"bands", "no"}}}));
}

INSTANTIATE_TEST_SUITE_P(Precisions, FilteredSearch,
                         ::testing::Values(protocol::VectorPrecision::Int8,
                                           protocol::VectorPrecision::Fp16),
                         [](const auto& p) {
                           return p.param == protocol::VectorPrecision::Int8 ? "int8" : "fp16";
                         });

}  // namespace
}  // namespace zorv::embedder::retrieval
