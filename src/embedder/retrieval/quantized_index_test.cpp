/*
 * Tests the index at both vector precisions against results worked out another way: a stable sort
 * of quantized dot products, a scan at the scalar kernel level or on one thread, or an index
 * filled from decoded floats. Small hand-made vectors pin down positions, ties, replacement,
 * removal, metadata and errors; large random sets exercise the kernels and scans in parts. Equal
 * scores must come back in position order, so whatever changes positions also shows in the
 * results. Scores are mostly compared by their bits, because a faster path must give the same
 * float and not just a close one.
 */
#include "embedder/retrieval/quantized_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "embedder/retrieval/kernels/simd_level.h"
#include "embedder/retrieval/vector_encoding.h"

namespace zorv::embedder::retrieval {
namespace {

using kernels::ScopedSimdLevel;
using kernels::SimdLevel;
using nlohmann::json;

constexpr protocol::VectorPrecision kPrecisions[] = {protocol::VectorPrecision::Int8,
                                                     protocol::VectorPrecision::Fp16};

// Two such vectors on the same axis have the product of their values as dot product, and on
// different axes zero, so a test picks its scores directly: unit(8, 0, 0.5f) scores 0.5 against
// unit(8, 0). The subscript is unchecked, so at must be below dims.
std::vector<float> unit(std::size_t dims, std::size_t at, float value = 1.0f) {
  std::vector<float> v(dims, 0.0f);
  v[at] = value;
  return v;
}

// The generator is taken by reference and moves on with each call, so successive vectors differ
// while a fixed seed repeats the whole sequence. Passing a copy would give the same vector again
// and again.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Keeps the order of the hits, so that one comparison checks both which documents were found and
// how they were ranked.
std::vector<std::string> ids_of(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

class IndexByPrecision : public ::testing::TestWithParam<protocol::VectorPrecision> {};

// The length check must come before any shortcut for an empty index. Otherwise a caller with the
// wrong model size would get an empty success here and an error only once documents exist.
TEST_P(IndexByPrecision, QueryDimensionIsCheckedEvenWhenEmpty) {
  QuantizedIndex index(384, GetParam());
  const auto bad = index.search_with_filters(std::vector<float>(383, 0.0f), 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Query dimension mismatch: expected 384, got 383");
  const auto good = index.search_with_filters(std::vector<float>(384, 0.0f), 10);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->empty());
}

// The two 0.5 vectors sit at positions 1 and 3 with a better one between them, so their order in
// the result comes from the tie rule alone. With k of 2 the cut falls between the ties and must
// keep tie1, the earlier position. A k of 0 is a valid search with no hits.
TEST_P(IndexByPrecision, ReturnsAllMatchesSortedAndTiesInInsertionOrder) {
  QuantizedIndex index(8, GetParam());
  const std::vector<std::string> ids = {"low", "tie1", "high", "tie2"};
  const std::vector<std::vector<float>> vectors = {unit(8, 0, 0.1f), unit(8, 0, 0.5f),
                                                   unit(8, 0, 1.0f), unit(8, 0, 0.5f)};
  ASSERT_TRUE(index.add(ids, vectors));
  const auto hits = index.search_with_filters(unit(8, 0), 100);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"high", "tie1", "tie2", "low"}));
  EXPECT_EQ(ids_of(*index.search(unit(8, 0), 2)), (std::vector<std::string>{"high", "tie1"}));
  EXPECT_TRUE(index.search(unit(8, 0), 0)->empty());
}

TEST_P(IndexByPrecision, ScoresAreTheQuantizedDotProducts) {
  std::mt19937 rng(1);
  // 33 is one more than 32, so a kernel that works in blocks of 8, 16 or 32 has a remainder to
  // handle.
  const std::size_t dims = 33;
  QuantizedIndex index(dims, GetParam());
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("d" + std::to_string(i));
    vectors.push_back(random_vector(rng, dims));
  }
  ASSERT_TRUE(index.add(ids, vectors));
  const auto query = random_vector(rng, dims);
  const auto q = QuantizedVector::from_f32(query, GetParam());
  const auto hits = index.search(query, 1000);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 40u);
  for (const Hit& hit : *hits) {
    // Hits arrive in score order, so the number after the "d" leads back to the source vector:
    // "d12" is vectors[12]. Comparing bits instead of values also tells 0.0 from -0.0.
    const std::size_t i = std::stoul(hit.id.substr(1));
    const float want = quantized_dot(q, QuantizedVector::from_f32(vectors[i], GetParam()));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(hit.score), std::bit_cast<std::uint32_t>(want))
        << hit.id;
  }
}

// A replacement keeps the position, so "a" stays at 0 and doc_count at 2, but it takes over
// nothing else from the old entry. The plain add brings no metadata, so the earlier metadata of
// "a" has to go, while "b" keeps its own.
TEST_P(IndexByPrecision, AddingAnExistingIdReplacesInPlace) {
  QuantizedIndex index(4, GetParam());
  const std::optional<json> meta[] = {json{{"v", "1"}}, json{{"v", "2"}}};
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"a", "b"},
                                      std::vector<std::vector<float>>{unit(4, 0), unit(4, 1)},
                                      meta));
  ASSERT_TRUE(
      index.add(std::vector<std::string>{"a"}, std::vector<std::vector<float>>{unit(4, 2)}));
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(index.position_of("a"), 0u);
  EXPECT_EQ(index.get_vector("a"), index.vector_at(0));
  EXPECT_EQ((*index.get_vector("a"))[2], 1.0f);
  EXPECT_EQ(index.get_metadata("a"), std::nullopt);  // no metadata replaces earlier metadata
  EXPECT_EQ(index.get_metadata("b"), (json{{"v", "2"}}));
  EXPECT_TRUE(index.check_invariants());
}

// The second "x" must be seen as a replacement although the first came in the same call. The
// result is x at 0 and y at 1, with x holding the third vector and the third metadata value; a
// check against only the ids present before the call would store x twice.
TEST_P(IndexByPrecision, SameIdTwiceInOneBatchKeepsTheLaterAtTheFirstPosition) {
  QuantizedIndex index(4, GetParam());
  const std::optional<json> meta[] = {json("first"), std::nullopt, json("second")};
  ASSERT_TRUE(index.add_with_metadata(
      std::vector<std::string>{"x", "y", "x"},
      std::vector<std::vector<float>>{unit(4, 0), unit(4, 1), unit(4, 3)}, meta));
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(index.id_at(0), "x");
  EXPECT_EQ((*index.vector_at(0))[3], 1.0f);
  EXPECT_EQ(index.get_metadata("x"), json("second"));
}

// Metadata is matched to ids by index, and unlike the vector count its length need not agree. With
// one value for two ids, "b" gets none; with three values for the single id "c", the first is used
// and the other two are ignored.
TEST_P(IndexByPrecision, MetadataListMayBeShorterOrLonger) {
  QuantizedIndex index(4, GetParam());
  const std::optional<json> meta[] = {json(1), json(2), json(3)};
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"a", "b"},
                                      std::vector<std::vector<float>>{unit(4, 0), unit(4, 1)},
                                      std::span(meta).first(1)));
  EXPECT_EQ(index.get_metadata("a"), json(1));
  EXPECT_EQ(index.get_metadata("b"), std::nullopt);
  ASSERT_TRUE(index.add_with_metadata(std::vector<std::string>{"c"},
                                      std::vector<std::vector<float>>{unit(4, 2)}, meta));
  EXPECT_EQ(index.get_metadata("c"), json(1));
}

// The vectors are equal, so every score ties and the search result reads out the positions.
// Removing "a" from a, b, c gives c, b: the last entry moves to 0 and b stays at 1. Position order
// is therefore insertion order only until something is removed. Unknown or already removed ids
// return false and change nothing, and taking out the last position or the only entry must work
// without a move.
TEST_P(IndexByPrecision, RemovalMovesTheLastEntryIntoTheGap) {
  QuantizedIndex index(4, GetParam());
  const auto v = unit(4, 0);
  ASSERT_TRUE(
      index.add(std::vector<std::string>{"a", "b", "c"}, std::vector<std::vector<float>>{v, v, v}));
  EXPECT_TRUE(index.remove("a"));
  EXPECT_EQ(ids_of(*index.search(v, 10)), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(index.position_of("c"), 0u);
  EXPECT_FALSE(index.remove("a"));
  EXPECT_FALSE(index.remove("zzz"));
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_TRUE(index.check_invariants());
  EXPECT_TRUE(index.remove("b"));
  EXPECT_TRUE(index.remove("c"));
  EXPECT_EQ(index.doc_count(), 0u);
  EXPECT_TRUE(index.search(v, 10)->empty());
}

// The counts are compared before anything is stored, so "a" and "b" are not added even though they
// have vectors.
TEST_P(IndexByPrecision, CountMismatchChangesNothing) {
  QuantizedIndex index(4, GetParam());
  const auto status = index.add(std::vector<std::string>{"a", "b", "c"},
                                std::vector<std::vector<float>>{unit(4, 0), unit(4, 1)});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "ID count (3) doesn't match vector count (2)");
  EXPECT_EQ(index.doc_count(), 0u);
}

// Unlike a count mismatch, a wrong vector length is met on the way through the batch and nothing
// is rolled back: "a" stays, "b" fails and "c" is not reached. A caller that gets this error must
// expect part of the batch in the index.
TEST_P(IndexByPrecision, WrongLengthInTheMiddleKeepsEarlierEntries) {
  QuantizedIndex index(384, GetParam());
  const auto status = index.add(
      std::vector<std::string>{"a", "b", "c"},
      std::vector<std::vector<float>>{unit(384, 0), std::vector<float>(383, 1.0f), unit(384, 1)});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Vector dimension mismatch: expected 384, got 383");
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.id_at(0), "a");
  EXPECT_TRUE(index.check_invariants());
}

TEST_P(IndexByPrecision, FiltersSelectDocumentsAndHitsCarryMetadata) {
  QuantizedIndex index(4, GetParam());
  const std::vector<std::string> ids = {"x::3::a::b", "y", "z", "b::p::c::art"};
  const std::optional<json> meta[] = {std::nullopt, json{{"book", 7}},
                                      json{{"book", "x"}, {"color", "RED"}}, std::nullopt};
  const std::vector<std::vector<float>> vectors = {unit(4, 0, 0.4f), unit(4, 0, 0.3f),
                                                   unit(4, 0, 0.2f), unit(4, 0, 0.1f)};
  ASSERT_TRUE(index.add_with_metadata(ids, vectors, meta));
  // A book can come from the first piece of the id or from metadata, ignoring case: "x::3::a::b"
  // matches by its id and "z" by its metadata. The number 7 in "y" does not match. A hit found by
  // its id still reports no metadata, since nothing is filled in from the id.
  const auto book = index.search_with_filters(unit(4, 0), 10, {{"book", "X"}});
  ASSERT_TRUE(book);
  EXPECT_EQ(ids_of(*book), (std::vector<std::string>{"x::3::a::b", "z"}));
  EXPECT_EQ((*book)[0].metadata, std::nullopt);
  EXPECT_EQ((*book)[1].metadata, meta[2]);
  // The topic is found in the last piece of "b::p::c::art", again whatever the case.
  EXPECT_EQ(ids_of(*index.search_with_filters(unit(4, 0), 10, {{"topic", "Art"}})),
            (std::vector<std::string>{"b::p::c::art"}));
  // Filters are combined with and: "x::3::a::b" has the right book but no color, so only "z" is
  // left.
  EXPECT_EQ(ids_of(*index.search_with_filters(unit(4, 0), 10, {{"book", "x"}, {"color", "red"}})),
            (std::vector<std::string>{"z"}));
  EXPECT_TRUE(index.search_with_filters(unit(4, 0), 10, {{"color", "blue"}})->empty());
}

TEST_P(IndexByPrecision, ClearEmptiesEverything) {
  QuantizedIndex index(4, GetParam());
  ASSERT_TRUE(
      index.add(std::vector<std::string>{"a"}, std::vector<std::vector<float>>{unit(4, 0)}));
  index.clear();
  EXPECT_EQ(index.doc_count(), 0u);
  EXPECT_EQ(index.position_of("a"), std::nullopt);
  EXPECT_EQ(index.get_vector("a"), std::nullopt);
  EXPECT_TRUE(index.search(unit(4, 0), 5)->empty());
  // The id lookup must be emptied along with the vectors. The next entry starts again at position
  // 0, which a leftover mapping for "a" would also claim.
  ASSERT_TRUE(index.add_one("b", unit(4, 1), json("m")));
  EXPECT_EQ(index.position_of("b"), 0u);
  EXPECT_TRUE(index.check_invariants());
}

// NaN compares false with everything, so a plain "greater than" gives it no fixed place in a sort.
// It must rank behind real scores, and "inf" is added first so that it cannot end up last merely
// by its position.
TEST_P(IndexByPrecision, InfiniteComponentGivesNaNScoresThatSortLast) {
  // int8: the infinite scale times a zero sum; fp16: infinity times a zero query component.
  QuantizedIndex index(4, GetParam());
  const float inf = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(index.add(std::vector<std::string>{"inf", "one", "two"},
                        std::vector<std::vector<float>>{
                            {inf, 1.0f, 0.0f, 0.0f}, unit(4, 1, 0.5f), unit(4, 1, 1.0f)}));
  const auto hits = index.search(unit(4, 1), 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"two", "one", "inf"}));
  EXPECT_TRUE(std::isnan(hits->back().score));
  // With room for one hit, a NaN from position 0 must not hold the place: a test of "new score >
  // NaN" is false and would keep it there.
  EXPECT_EQ(ids_of(*index.search(unit(4, 1), 1)), (std::vector<std::string>{"two"}));
}

TEST_P(IndexByPrecision, EveryKernelLevelGivesIdenticalResults) {
  std::mt19937 rng(9);
  // 17 leaves one component over after a block of 16, while 384 divides evenly by 64, so the
  // kernels run both with and without a remainder.
  for (std::size_t dims : {std::size_t{17}, std::size_t{384}}) {
    QuantizedIndex index(dims, GetParam());
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    std::vector<std::optional<json>> meta;
    for (int i = 0; i < 1500; ++i) {
      ids.push_back("book" + std::to_string(i % 7) + "::" + std::to_string(i));
      vectors.push_back(random_vector(rng, dims));
      // Many exact duplicates, so that ties occur.
      if (i % 5 == 0 && i > 0) vectors.back() = vectors[static_cast<std::size_t>(i) - 5];
      meta.push_back(i % 3 == 0 ? std::optional<json>(json{{"color", i % 2 ? "red" : "blue"}})
                                : std::nullopt);
    }
    ASSERT_TRUE(index.add_with_metadata(ids, vectors, meta));
    // Takes out 116 of the 1500 entries. Later ones move into the gaps, so position order is no
    // longer the order of the ids and ties cannot be settled by comparing ids.
    for (int i = 0; i < 1500; i += 13) index.remove(ids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(index.check_invariants());
    const auto query = random_vector(rng, dims);
    const Filters filter_sets[] = {{}, {{"book", "BOOK3"}}, {{"color", "red"}}};
    for (const Filters& filters : filter_sets) {
      for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{5000}}) {
        std::vector<Hit> want;
        {
          // The braces end this guard before the loop below sets other levels, so the scalar
          // setting covers just the reference search.
          ScopedSimdLevel scalar(SimdLevel::Scalar);
          want = *index.search_with_filters(query, k, filters);
        }
        for (SimdLevel level : kernels::supported_simd_levels()) {
          ScopedSimdLevel guard(level);
          const auto got = index.search_with_filters(query, k, filters);
          ASSERT_TRUE(got);
          ASSERT_EQ(got->size(), want.size());
          for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ((*got)[i].id, want[i].id) << simd_level_name(level) << " rank " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                      std::bit_cast<std::uint32_t>(want[i].score));
            ASSERT_EQ((*got)[i].metadata, want[i].metadata);
          }
        }
        // And the order is the stable sort of every matching score.
        if (k == 5000) {
          // A k of 5000 exceeds the 1384 documents left, so want holds every match. Sorting a
          // descending list stably changes nothing, so equality shows that no score rises from one
          // rank to the next.
          std::vector<Hit> sorted = want;
          std::stable_sort(sorted.begin(), sorted.end(),
                           [](const Hit& a, const Hit& b) { return a.score > b.score; });
          EXPECT_EQ(sorted, want);
        }
      }
    }
  }
}

// Indexes long enough to be scanned in parts on several threads give exactly the stable sort of
// every matching score: many equal vectors put ties on both sides of every part boundary.
TEST_P(IndexByPrecision, LongScansInPartsGiveTheStableSortOfAllScores) {
  std::mt19937 rng(11);
  const std::size_t dims = 17;
  std::vector<std::vector<float>> distinct;
  for (int i = 0; i < 40; ++i) distinct.push_back(random_vector(rng, dims));
  // Four parts, whatever this machine has: these short vectors make a small index, so the pool
  // is told that little work is worth a part.
  ScanPool pool(3, 64 * 1024);
  QuantizedIndex index(dims, GetParam());
  index.set_scan_pool(&pool);
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::optional<json>> meta;
  for (int i = 0; i < 70000; ++i) {
    ids.push_back("d" + std::to_string(i));
    // Each of the 40 vectors occurs 1750 times before the removals, at every fortieth position, so
    // nearly any cut of the results falls inside a long run of ties.
    vectors.push_back(distinct[static_cast<std::size_t>(i) % distinct.size()]);
    // Red passes a third of every chunk; blue, about one position in a hundred, leaves most
    // chunks with no passing position and the rest with one.
    std::optional<json> color;
    if (i % 3 == 0) color = json{{"color", "red"}};
    // The second condition keeps the colors apart: 303 is divisible by both 3 and 101 and stays
    // red. That leaves 462 blue documents, fewer than the k of 1000 used below.
    if (i % 101 == 0 && i % 3 != 0) color = json{{"color", "blue"}};
    meta.push_back(std::move(color));
  }
  ASSERT_TRUE(index.add_with_metadata(ids, vectors, meta));
  for (int i = 0; i < 70000; i += 997) index.remove(ids[static_cast<std::size_t>(i)]);
  const auto query = random_vector(rng, dims);
  const auto q = QuantizedVector::from_f32(query, GetParam());

  const Filters filter_sets[] = {{}, {{"color", "red"}}, {{"color", "blue"}}};
  for (const Filters& filters : filter_sets) {
    // The reference: every position's score, stably sorted.
    std::vector<Hit> all;
    // Walking by position and not by id puts the reference in the index's present order, after
    // removals have moved entries. The stable sort then keeps that order among equal scores, which
    // is the tie rule the search has to follow.
    for (std::size_t p = 0; p < index.doc_count(); ++p) {
      const std::string id = *index.id_at(p);
      const auto metadata = index.get_metadata(id);
      if (!passes_filters(id, metadata ? &*metadata : nullptr, filters)) continue;
      all.push_back(Hit{id, quantized_dot(q, *index.quantized_at(p)), metadata});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Hit& a, const Hit& b) { return a.score > b.score; });
    // The last k is larger than the number of matches, so the search must return them all and stop
    // there; want is cut to the same length by the min.
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{1000}, all.size() + 5}) {
      const auto got = index.search_with_filters(query, k, filters);
      ASSERT_TRUE(got);
      const std::vector<Hit> want(all.begin(), all.begin() + std::min(k, all.size()));
      ASSERT_EQ(got->size(), want.size()) << "k " << k;
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ((*got)[i].id, want[i].id) << "k " << k << " rank " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                  std::bit_cast<std::uint32_t>(want[i].score));
      }
    }
  }
}

// A scan cut into many more parts than threads (each thread takes several, one after another)
// gives exactly what the scan on one thread gives, ties across part boundaries included.
TEST_P(IndexByPrecision, ScansOfManyPartsPerThreadEqualTheOneThreadScan) {
  std::mt19937 rng(12);
  const std::size_t dims = 5;
  std::vector<std::vector<float>> distinct;
  for (int i = 0; i < 30; ++i) distinct.push_back(random_vector(rng, dims));
  QuantizedIndex index(dims, GetParam());
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<std::optional<json>> meta;
  for (int i = 0; i < 300000; ++i) {
    ids.push_back("d" + std::to_string(i));
    // 7 and 30 share no factor, so any 30 neighbors within a block of 1000 use all 30 vectors. The
    // i / 1000 term shifts the pattern from block to block, so that parts do not all see the same
    // sequence.
    vectors.push_back(distinct[static_cast<std::size_t>(i * 7 + i / 1000) % distinct.size()]);
    meta.push_back(i % 2 == 0 ? std::optional<json>(json{{"half", "even"}}) : std::nullopt);
  }
  ASSERT_TRUE(index.add_with_metadata(ids, vectors, meta));
  for (std::size_t helpers : {1, 2}) {
    // The pool lasts for one pass of this loop while the index lives on, so the pool is taken off
    // again before the first search of the next pass.
    ScanPool pool(helpers, 64 * 1024);  // parts of a few thousand of these short vectors
    for (const Filters& filters : {Filters{}, Filters{{"half", "even"}}}) {
      for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{2000}}) {
        for (int q = 0; q < 3; ++q) {
          const auto query = random_vector(rng, dims);
          // Both searches run on the same index and differ only in the pool, so any difference in
          // the hits comes from cutting the scan into parts and merging them.
          index.set_scan_pool(nullptr);
          const auto want = index.search_with_filters(query, k, filters);
          index.set_scan_pool(&pool);
          const auto got = index.search_with_filters(query, k, filters);
          ASSERT_TRUE(want && got);
          ASSERT_EQ(got->size(), want->size());
          for (std::size_t i = 0; i < want->size(); ++i) {
            ASSERT_EQ((*got)[i].id, (*want)[i].id) << "helpers " << helpers << " k " << k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[i].score),
                      std::bit_cast<std::uint32_t>((*want)[i].score));
          }
        }
      }
    }
  }
}

// Loading from stored bytes must give exactly what decoding the bytes and adding the floats
// gives: the same codes, scales and binary16 lanes, hence bit-identical scores. The vectors
// cover random values, tiny and huge magnitudes, zeros and negative zero.
TEST_P(IndexByPrecision, StoredBytesLoadAsDecodedFloatsWould) {
  constexpr std::size_t kDims = 40;
  std::mt19937 rng(7);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 37; ++i) vectors.push_back(random_vector(rng, kDims));
  vectors.push_back(std::vector<float>(kDims, 0.0f));
  vectors.push_back(std::vector<float>(kDims, -0.0f));
  vectors.push_back(unit(kDims, 3, 1e-30f));
  vectors.push_back(unit(kDims, 5, 3e38f));
  vectors.push_back(unit(kDims, 7, 70000.0f));  // beyond binary16: infinity
  std::vector<std::string> ids;
  std::vector<std::string> bytes;
  std::vector<std::vector<float>> decoded;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    ids.push_back("doc-" + std::to_string(i));
    auto b = vector_to_bytes(GetParam(), vectors[i]);
    bytes.emplace_back(b.begin(), b.end());
    // The reference is built from the decoded bytes and not from the original floats. Encoding may
    // already have rounded the values, and a load from storage can only reproduce what the bytes
    // still hold.
    decoded.push_back(bytes_to_vector(GetParam(), b));
  }
  std::vector<std::optional<json>> metadata(vectors.size());
  metadata[2] = json{{"k", 2}};

  QuantizedIndex expected(kDims, GetParam());
  ASSERT_TRUE(expected.add_with_metadata(ids, decoded, metadata));
  QuantizedIndex loaded(kDims, GetParam());
  std::vector<QuantizedIndex::StoredEntry> entries;
  // The entries point into this copy, so it must not be resized or destroyed before both loads are
  // done. A null pointer means that the document has no metadata.
  auto metadata_copy = metadata;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    entries.push_back({ids[i], bytes[i], metadata_copy[i] ? &metadata_copy[i] : nullptr});
  }
  // Loaded in two calls, the second replacing one entry of the first.
  ASSERT_TRUE(loaded.add_stored(std::span(entries).first(20)));
  // The first call covers entries 0 to 19 and this one 19 to 41, so "doc-19" is loaded twice. It
  // must keep position 19, or the comparison by position below would be off from there on.
  ASSERT_TRUE(loaded.add_stored(std::span(entries).subspan(19)));
  ASSERT_TRUE(loaded.check_invariants());

  ASSERT_EQ(loaded.doc_count(), expected.doc_count());
  for (std::size_t p = 0; p < ids.size(); ++p) {
    EXPECT_EQ(loaded.id_at(p), expected.id_at(p));
    EXPECT_EQ(loaded.quantized_at(p), expected.quantized_at(p)) << "position " << p;
  }
  EXPECT_EQ(loaded.get_metadata("doc-2"), json({{"k", 2}}));
  const auto query = random_vector(rng, kDims);
  const auto a = loaded.search(query, ids.size());
  const auto b = expected.search(query, ids.size());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].id, (*b)[i].id);
    // Compared as bits, since a NaN is not equal even to itself and the huge magnitudes above can
    // become infinite.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*a)[i].score),
              std::bit_cast<std::uint32_t>((*b)[i].score));
  }
}

// The reserved vector memory mapped in on another thread while entries are added (as start-up
// loading does) leaves every vector as it would be without.
TEST_P(IndexByPrecision, ReservedMemoryFaultedInBesideAddingChangesNothing) {
  constexpr std::size_t kDims = 384;
  constexpr std::size_t kDocs = 12000;  // a large (mapped) buffer at either precision
  std::mt19937 rng(3);
  std::vector<std::string> ids;
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < kDocs; ++i) {
    ids.push_back("doc-" + std::to_string(i));
    const auto b = vector_to_bytes(GetParam(), random_vector(rng, kDims));
    bytes.emplace_back(b.begin(), b.end());
  }
  std::vector<QuantizedIndex::StoredEntry> entries;
  for (std::size_t i = 0; i < kDocs; ++i) entries.push_back({ids[i], bytes[i]});

  QuantizedIndex expected(kDims, GetParam());
  ASSERT_TRUE(expected.add_stored(entries));
  QuantizedIndex loaded(kDims, GetParam());
  EXPECT_EQ(loaded.reserved_memory().bytes(), 0u);
  // Before reserve the handle covers zero bytes, and using it must do no harm, so that a caller
  // need not check for an empty index first.
  loaded.reserved_memory().fault_in();  // nothing reserved: nothing to do
  loaded.reserve(kDocs);
  const auto memory = loaded.reserved_memory();
  const std::size_t code_bytes = GetParam() == protocol::VectorPrecision::Int8 ? 1 : 2;
  // At least 4,608,000 bytes for int8 and twice that for fp16, whose components take two bytes
  // each. The bound is a minimum, because a reservation may be rounded up.
  EXPECT_GE(memory.bytes(), kDocs * kDims * code_bytes);
  // The lambda holds its own copy of the handle. It runs while the loop below writes vectors into
  // the same reserved memory, so touching the pages must not change what is already stored there.
  std::thread faulting([memory] { memory.fault_in(); });
  // Twelve batches of 1000 add up to exactly the reserved count, so the vector memory has no need
  // to grow while the other thread works through it.
  for (std::size_t begin = 0; begin < kDocs; begin += 1000) {
    ASSERT_TRUE(loaded.add_stored(std::span(entries).subspan(begin, 1000)));
  }
  // Joined before the comparison, so that it sees the contents after both the adding and the
  // faulting are finished.
  faulting.join();
  ASSERT_TRUE(loaded.check_invariants());
  ASSERT_EQ(loaded.doc_count(), kDocs);
  for (std::size_t p = 0; p < kDocs; ++p) {
    ASSERT_EQ(loaded.quantized_at(p), expected.quantized_at(p)) << "position " << p;
  }
}

// The load stops at the first bad entry and keeps those before it: "a" stays, and "c" is not
// loaded although its bytes are good. The message counts components and not bytes, so one text
// fits both precisions. Empty bytes are reported as length 0; they need a load of their own
// because the first one never gets as far as "d".
TEST_P(IndexByPrecision, StoredBytesOfTheWrongLengthStopTheLoad) {
  QuantizedIndex index(4, GetParam());
  const auto good = vector_to_bytes(GetParam(), std::vector<float>{1, 2, 3, 4});
  const auto short_ = vector_to_bytes(GetParam(), std::vector<float>{1, 2, 3});
  const std::string good_bytes(good.begin(), good.end());
  const std::string short_bytes(short_.begin(), short_.end());
  const QuantizedIndex::StoredEntry entries[] = {
      {"a", good_bytes}, {"b", short_bytes}, {"c", good_bytes}, {"d", ""}};
  const auto added = index.add_stored(entries);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "Vector dimension mismatch: expected 4, got 3");
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_TRUE(index.check_invariants());
  const QuantizedIndex::StoredEntry empty[] = {{"d", ""}};
  EXPECT_EQ(index.add_stored(empty).error().message(),
            "Vector dimension mismatch: expected 4, got 0");
}

INSTANTIATE_TEST_SUITE_P(Precisions, IndexByPrecision, ::testing::ValuesIn(kPrecisions),
                         [](const auto& p) {
                           // The returned text becomes the end of each test's name. GoogleTest
                           // requires it to be unique and made of letters, digits and underscores.
                           return p.param == protocol::VectorPrecision::Int8 ? "int8" : "fp16";
                         });

// Levels 1 and 2 use 384 dimensions, 3 and 4 use 768; within each pair the lower level is int8 and
// the higher fp16. Vectors stored under one level do not fit an index made for another with a
// different size, so a change to this table affects stored data too.
TEST(QuantizedIndexQuality, ForQualityFollowsTheLevelTable) {
  const struct {
    protocol::QualityLevel q;
    std::size_t dims;
    protocol::VectorPrecision precision;
  } cases[] = {{1, 384, protocol::VectorPrecision::Int8},
               {2, 384, protocol::VectorPrecision::Fp16},
               {3, 768, protocol::VectorPrecision::Int8},
               {4, 768, protocol::VectorPrecision::Fp16}};
  for (const auto& c : cases) {
    const auto index = QuantizedIndex::for_quality(c.q);
    EXPECT_EQ(index->dimensions(), c.dims);
    EXPECT_EQ(index->precision(), c.precision);
  }
}

TEST(QuantizedIndexVectors, Int8VectorsComeBackDequantized) {
  QuantizedIndex index(4, protocol::VectorPrecision::Int8);
  const std::vector<float> v = {0.5f, -0.25f, 0.0f, 0.1f};
  ASSERT_TRUE(index.add_one("a", v));
  // The index keeps only the quantized form, so what comes back is compared with a round trip
  // through int8 and not with v itself, which may differ by rounding.
  EXPECT_EQ(index.get_vector("a"),
            QuantizedVector::from_f32(v, protocol::VectorPrecision::Int8).to_f32());
  EXPECT_EQ(index.quantized_at(0), QuantizedVector::from_f32(v, protocol::VectorPrecision::Int8));
  EXPECT_EQ(index.get_vector("b"), std::nullopt);
  // With one entry, position 1 is just past the end. It gives an empty optional, like an unknown
  // id, and not an error.
  EXPECT_EQ(index.vector_at(1), std::nullopt);
  EXPECT_EQ(index.id_at(1), std::nullopt);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
