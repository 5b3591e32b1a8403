// "cache.stats" and "cache.clear" on an in-process state over a temporary data directory.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "embedder/api/methods.h"
#include "support/server_process.h"

namespace zorv::embedder::api {
namespace {

boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

RpcResult call(AppState& state, Handler handler, const Json& params) {
  auto future = boost::asio::co_spawn(test_io(), handler(state, params), boost::asio::use_future);
  test_io().restart();
  test_io().run();
  return future.get();
}

class CacheMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = storage::NamespaceManager::open(data_dir());
    ASSERT_TRUE(manager) << manager.error().chain();
    auto cache = storage::EmbeddingCache::open(data_dir() / "embedding_cache.tstore");
    ASSERT_TRUE(cache) << cache.error().chain();
    state_ = std::make_unique<AppState>(
        AppStateOptions{*manager, (data_dir() / "corpus.tstore").string(), *cache, nullptr, 2});
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  RpcResult rpc(Handler handler, const Json& params) { return call(*state_, handler, params); }

  void fill(QualityLevel q, const std::vector<std::string>& texts) {
    std::vector<float> v(384, 0.5f);
    std::vector<storage::CacheEntry> entries;
    for (const auto& t : texts) entries.push_back({t, v});
    state_->cache().put_batch(q, entries);
  }

  zorv::testing::TempDir dir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(CacheMethodsTest, StatsCountEntriesAndFileSize) {
  fill(1, {"a", "b"});
  fill(3, {"a"});  // another level is another entry
  // Parameters of any shape are ignored.
  for (const Json& params : {Json(nullptr), Json(5), Json("x"), Json::array({1})}) {
    auto res = rpc(handle_cache_stats, params);
    ASSERT_TRUE(res) << params.dump();
    auto bytes = std::filesystem::file_size(data_dir() / "embedding_cache.tstore");
    EXPECT_EQ(*res, (Json{{"count", 3},
                          {"size_bytes", bytes},
                          {"size_mb", static_cast<double>(bytes) / 1048576.0}}));
  }
}

TEST_F(CacheMethodsTest, ClearRemovesEveryEntry) {
  auto empty = rpc(handle_cache_clear, Json(true));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Json{{"cleared", true}, {"entries_removed", 0}}));

  fill(1, {"a", "b", "c"});
  auto res = rpc(handle_cache_clear, Json::object());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(*res, (Json{{"cleared", true}, {"entries_removed", 3}}));
  EXPECT_EQ(state_->cache().count(), 0u);
  std::vector<std::string> texts{"a"};
  EXPECT_FALSE(state_->cache().get_batch(1, std::span<const std::string>(texts))[0]);
  EXPECT_EQ(state_->oplog().size(), 0u);  // cache methods write nothing to the operation log
}

}  // namespace
}  // namespace zorv::embedder::api
