// "cache.stats" and "cache.clear" on an in-process state over a temporary data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "support/server_process.h"

namespace zorv::embedder::api {
namespace {

class CacheMethodsTest : public docs_test::DocsTest {
 protected:
  void fill(protocol::QualityLevel q, const std::vector<std::string>& texts) {
    std::vector<float> v(384, 0.5f);
    std::vector<storage::CacheEntry> entries;
    for (const auto& t : texts) entries.push_back({t, v});
    state_->cache().put_batch(q, entries);
  }
};

TEST_F(CacheMethodsTest, StatsCountEntriesFileSizeAndLookUps) {
  fill(1, {"a", "b"});
  fill(3, {"a"});  // another level is another entry
  const std::vector<std::string> texts{"a", "b", "new"};
  (void)state_->cache().get_batch(1, std::span<const std::string>(texts));
  // Parameters of any shape are ignored.
  for (const Json& params : {Json(nullptr), Json(5), Json("x"), Json::array({1})}) {
    auto res = call(handle_cache_stats, params);
    ASSERT_TRUE(res) << params.dump();
    // The write-ahead log holds the entries until a checkpoint: it counts.
    const auto file = data_dir() / "embedding_cache.tstore";
    auto bytes =
        std::filesystem::file_size(file) + std::filesystem::file_size(file.string() + "-wal");
    EXPECT_EQ(*res, (Json{{"count", 3},
                          {"evictions", 0},
                          {"hits", 2},
                          {"limit_mb", 0.0},
                          {"misses", 1},
                          {"size_bytes", bytes},
                          {"size_mb", static_cast<double>(bytes) / 1048576.0}}));
  }
}

TEST_F(CacheMethodsTest, ClearRemovesEveryEntry) {
  auto empty = call(handle_cache_clear, Json(true));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Json{{"cleared", true}, {"entries_removed", 0}}));

  fill(1, {"a", "b", "c"});
  auto res = call(handle_cache_clear, Json::object());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(*res, (Json{{"cleared", true}, {"entries_removed", 3}}));
  EXPECT_EQ(state_->cache().count(), 0u);
  std::vector<std::string> texts{"a"};
  EXPECT_FALSE(state_->cache().get_batch(1, std::span<const std::string>(texts))[0]);
  EXPECT_EQ(state_->oplog().size(), 0u);  // cache methods write nothing to the operation log
}

}  // namespace
}  // namespace zorv::embedder::api
