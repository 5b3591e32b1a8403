#include "embedder/storage/collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

using nlohmann::json;

std::vector<float> vector_for(std::size_t seed, std::size_t dims) {
  std::vector<float> v(dims);
  for (std::size_t j = 0; j < dims; ++j) {
    v[j] = std::sin(static_cast<float>(seed * 31 + j)) + 0.01f * static_cast<float>(seed % 7);
  }
  return v;
}

std::shared_ptr<Collection> open_collection(const testing::TempDir& dir,
                                            protocol::QualityLevel q = 1) {
  auto opened = Collection::open("docs", q, dir.path());
  EXPECT_TRUE(opened) << opened.error().chain();
  return opened.value_or(nullptr);
}

std::vector<std::string> index_ids(const Collection& c) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.count(); ++i) {
    if (auto id = c.index().id_at(i)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> store_ids(const Collection& c) {
  auto ids = c.stored_ids();
  EXPECT_TRUE(ids) << ids.error().chain();
  return ids.value_or(std::vector<std::string>{});
}

TEST(Collection, AddGetSearchRemoveClear) {
  testing::TempDir dir;
  auto c = open_collection(dir);
  const std::vector<Doc> docs{{"a", "alpha", json{{"k", "x"}}}, {"b", "beta", std::nullopt}};
  const std::vector<std::vector<float>> vectors{vector_for(1, 384), vector_for(2, 384)};
  ASSERT_TRUE(c->add_documents(docs, vectors));
  const std::vector<RawVector> raw{{"r", vector_for(3, 384), std::nullopt}};
  ASSERT_TRUE(c->add_vectors(raw));
  EXPECT_EQ(c->count(), 3u);
  EXPECT_EQ(c->stored_count().value(), 3u);
  EXPECT_EQ(c->text("a").value(), "alpha");
  EXPECT_EQ(c->text("r").value(), "");  // a raw vector without text stores the empty text
  EXPECT_EQ(c->text("zz").value(), std::nullopt);
  EXPECT_EQ(c->index().get_metadata("a"), json({{"k", "x"}}));

  auto hits = c->search(vector_for(2, 384), 2);
  ASSERT_TRUE(hits) << hits.error().chain();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].hit.id, "b");
  EXPECT_EQ((*hits)[0].text, "beta");
  const std::vector<std::string> wanted{"b", "missing", "a"};
  EXPECT_EQ(c->texts(wanted),
            (std::vector<std::pair<std::string, std::string>>{{"b", "beta"}, {"a", "alpha"}}));

  EXPECT_TRUE(c->remove("a").value());
  EXPECT_FALSE(c->remove("a").value());
  EXPECT_EQ(index_ids(*c), store_ids(*c));
  ASSERT_TRUE(c->clear(false));
  EXPECT_EQ(c->count(), 0u);
  EXPECT_TRUE(store_ids(*c).empty());
}

TEST(Collection, BadInputChangesNothing) {
  testing::TempDir dir;
  auto c = open_collection(dir);
  const std::vector<Doc> docs{{"a", "alpha", std::nullopt}, {"b", "beta", std::nullopt}};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    std::string message;
  } cases[] = {
      {"count", {vector_for(1, 384)}, "ID count (2) doesn't match vector count (1)"},
      {"length",
       {vector_for(1, 384), vector_for(2, 3)},
       "Vector dimension mismatch: expected 384, got 3"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto added = c->add_documents(docs, t.vectors);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), t.message);
    EXPECT_EQ(c->count(), 0u);
    EXPECT_TRUE(store_ids(*c).empty());
  }
  const std::vector<RawVector> raw{{"r", vector_for(3, 768), std::nullopt}};
  EXPECT_EQ(c->add_vectors(raw).error().message(),
            "Vector dimension mismatch: expected 384, got 768");
  EXPECT_EQ(c->count(), 0u);
}

// How long and how wide the stress test runs; kept short so the suite stays fast.
struct StressParams {
  int threads;
  std::chrono::milliseconds duration;
};

class CollectionStress : public ::testing::TestWithParam<StressParams> {};

// Random concurrent adds, raw-vector adds, removals, clears and searches on one collection: at
// the end, and after reopening its files, store and index hold exactly the same ids.
TEST_P(CollectionStress, StoreAndIndexHoldTheSameIds) {
  const StressParams params = GetParam();
  testing::TempDir dir;
  std::vector<std::string> before_restart;
  {
    auto c = open_collection(dir);
    constexpr std::size_t kIds = 64;
    const auto deadline = std::chrono::steady_clock::now() + params.duration;
    std::atomic<std::size_t> operations{0};
    std::atomic<std::size_t> failures{0};
    auto worker = [&](unsigned seed) {
      std::mt19937 rng(seed);
      std::uniform_int_distribution<std::size_t> pick_id(0, kIds - 1);
      std::uniform_int_distribution<int> pick_op(0, 99);
      while (std::chrono::steady_clock::now() < deadline) {
        const int op = pick_op(rng);
        bool ok = true;
        if (op < 35) {
          std::vector<Doc> docs;
          std::vector<std::vector<float>> vectors;
          for (int k = 0; k < 4; ++k) {
            const std::size_t id = pick_id(rng);
            docs.push_back({"d" + std::to_string(id), "text " + std::to_string(id), std::nullopt});
            vectors.push_back(vector_for(id, 384));
          }
          ok = c->add_documents(docs, vectors).has_value();
        } else if (op < 55) {
          const std::size_t id = pick_id(rng);
          const std::vector<RawVector> raw{{"d" + std::to_string(id), vector_for(id, 384), "raw"}};
          ok = c->add_vectors(raw).has_value();
        } else if (op < 75) {
          ok = c->remove("d" + std::to_string(pick_id(rng))).has_value();
        } else if (op < 78) {
          ok = c->clear(false).has_value();
        } else {
          ok = c->search(vector_for(pick_id(rng), 384), 5).has_value();
        }
        if (!ok) failures.fetch_add(1);
        operations.fetch_add(1);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < params.threads; ++t) threads.emplace_back(worker, 1000u + t);
    for (auto& t : threads) t.join();
    EXPECT_GT(operations.load(), 0u);
    EXPECT_EQ(failures.load(), 0u);
    before_restart = index_ids(*c);
    EXPECT_EQ(store_ids(*c), before_restart);
    EXPECT_TRUE(c->index().check_invariants());
  }
  auto reopened = open_collection(dir);
  EXPECT_EQ(index_ids(*reopened), before_restart);
  EXPECT_EQ(store_ids(*reopened), before_restart);
}

INSTANTIATE_TEST_SUITE_P(Short, CollectionStress,
                         ::testing::Values(StressParams{4, std::chrono::milliseconds(400)}));

}  // namespace
}  // namespace zorv::embedder::storage
