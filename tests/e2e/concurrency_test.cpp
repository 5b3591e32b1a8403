// Many clients at once against the real service: documents added, searched, deleted and cleared
// in the same and in different namespaces, key-value writes, and namespaces created and deleted
// under that load. Afterwards the service must still answer, no acknowledged write may be lost
// (also across a restart), and the counts of memory, storage and the count methods must agree.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kDims = 384;  // levels 1 and 2

// One answer: the result, or the error's code and message.
struct Answer {
  bool ok = false;
  json result;
  int code = 0;
  std::string message;
};

Answer call(UnixHttpClient& client, const std::string& method, const json& params) {
  auto res = client.rpc(method, params);
  if (!res) return {false, nullptr, 0, "transport: " + res.error().message()};
  if (res->contains("error")) {
    return {false, nullptr, (*res)["error"]["code"].get<int>(),
            (*res)["error"]["message"].get<std::string>()};
  }
  return {true, (*res)["result"], 0, ""};
}

json vector_of(const std::string& id) {
  json v = json::array();
  for (float x : fake_embedding(id, kDims)) v.push_back(x);
  return v;
}

// Records failures from worker threads; gtest assertions are reported from the main thread.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    if (list_.size() < 20) list_.push_back(std::move(what));
    ++count_;
  }
  void expect_none() const {
    std::lock_guard lock(mu_);
    EXPECT_EQ(count_, 0u);
    for (const auto& f : list_) ADD_FAILURE() << f;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
  std::size_t count_ = 0;
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    service_.reset();
    service_ = std::make_unique<RunningService>(
        daemon_.url(), ServiceOptions{{{"EMBEDDER_DATA", data_.str()}}, ""});
    ASSERT_TRUE(service_->wait_listening()) << service_->process().err();
  }
  void restart() {
    service_->process().signal(SIGTERM);
    ASSERT_EQ(service_->process().wait_exit(30s), 0);
    start();
  }
  UnixHttpClient client() { return service_->client(); }

  // False when the method answers as not yet implemented in this build.
  bool available(const std::string& method, const json& params) {
    auto c = client();
    auto a = call(c, method, params);
    return a.ok || a.message != "not implemented yet";
  }

  // Memory, storage, the namespace listing and the count method agree on `expected` documents.
  void expect_count(const std::string& ns, std::size_t expected, bool have_index_count) {
    SCOPED_TRACE(ns);
    auto c = client();
    auto stats = call(c, "stats", {{"namespace", ns}});
    ASSERT_TRUE(stats.ok) << stats.message;
    EXPECT_EQ(stats.result["documents"]["in_memory"], expected);
    EXPECT_EQ(stats.result["documents"]["in_storage"], expected);
    auto ns_stats = call(c, "namespace.stats", {{"name", ns}});
    ASSERT_TRUE(ns_stats.ok) << ns_stats.message;
    EXPECT_EQ(ns_stats.result["doc_count"], expected);
    if (have_index_count) {
      auto count = call(c, "index.count", {{"namespace", ns}});
      ASSERT_TRUE(count.ok) << count.message;
      EXPECT_EQ(count.result["count"], expected);
    }
  }

  // The listing, "info" and "health" agree with each other.
  void expect_listing_consistent(const std::set<std::string>& expected_names) {
    auto c = client();
    auto list = call(c, "namespace.list", nullptr);
    ASSERT_TRUE(list.ok) << list.message;
    std::set<std::string> names;
    std::uint64_t docs = 0;
    for (const auto& e : list.result["namespaces"]) {
      names.insert(e["name"].get<std::string>());
      docs += e["doc_count"].get<std::uint64_t>();
    }
    EXPECT_EQ(names, expected_names);
    auto info = call(c, "info", nullptr);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.result["namespace_count"], names.size());
    EXPECT_EQ(info.result["total_doc_count"], docs);
    auto health = call(c, "health", nullptr);
    ASSERT_TRUE(health.ok);
    EXPECT_EQ(health.result["doc_count"], docs);
    for (const auto& name : names) {
      EXPECT_TRUE(std::filesystem::is_directory(data_.path() / name)) << name;
    }
  }

  FakeEmbedderd daemon_{FakeEmbedderd::healthy()};
  TempDir data_;
  std::unique_ptr<RunningService> service_;
};

// Creation and deletion of namespaces, by several clients at once and racing for the same names,
// while other clients read every statistic: every call answers, and the final set of namespaces
// is exactly what the last acknowledged calls leave behind.
TEST_F(ConcurrencyTest, NamespaceLifecycleUnderLoad) {
  Failures failures;
  std::atomic<bool> stop{false};
  constexpr int kChurners = 3;
  constexpr int kRounds = 15;

  std::vector<std::thread> threads;
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      auto c = client();
      for (int r = 0; r < kRounds; ++r) {
        std::string own = "churn_" + std::to_string(t) + "_" + std::to_string(r % 3);
        auto created = call(c, "namespace.create", {{"name", own}, {"quality", 1 + r % 4}});
        if (!created.ok || created.result["created"] != true) {
          failures.add("create " + own + ": " + created.message + created.result.dump());
        }
        // Everybody races for the same name: each call answers, created or not.
        auto shared = call(c, "namespace.create", json::array({"shared", 2}));
        if (!shared.ok) failures.add("create shared: " + shared.message);
        auto gone = call(c, "namespace.delete", {{"name", own}});
        if (!gone.ok || gone.result["deleted"] != true) {
          failures.add("delete " + own + ": " + gone.message + gone.result.dump());
        }
        auto shared_gone = call(c, "namespace.delete", json::array({"shared"}));
        if (!shared_gone.ok) failures.add("delete shared: " + shared_gone.message);
      }
      auto kept = call(c, "namespace.create", {{"name", "kept_" + std::to_string(t)}});
      if (!kept.ok) failures.add("create kept: " + kept.message);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto c = client();
      const std::string probe = "churn_" + std::to_string(t) + "_0";
      while (!stop.load()) {
        for (const char* method : {"stats", "namespace.list", "info", "health", "cache.stats"}) {
          auto a = call(c, method, {{"namespace", probe}});
          if (!a.ok) failures.add(std::string(method) + ": " + a.message);
        }
        auto s = call(c, "namespace.stats", {{"name", probe}});
        if (!s.ok && s.code != -32004) failures.add("namespace.stats: " + s.message);
        if (s.ok && s.result["name"] != probe) failures.add("namespace.stats: " + s.result.dump());
      }
    });
  }
  for (int t = 0; t < kChurners; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  for (auto& th : threads) {
    if (th.joinable()) th.join();
  }
  failures.expect_none();
  expect_listing_consistent({"default", "kept_0", "kept_1", "kept_2"});
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "shared"));
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "churn_0_0"));
}

// Writers add and delete documents in two shared namespaces, searchers search them, a clearer
// empties a third namespace while writers fill it, key-value writers work beside them, and a
// namespace is created and deleted again and again while clients write into it.
TEST_F(ConcurrencyTest, DocumentsStayConsistentUnderLoad) {
  if (!available("vectors.add", {{"entries", json::array()}}) ||
      !available("vectors.delete", {{"id", "x"}}) ||
      !available("vectors.search", {{"vector", vector_of("x")}})) {
    GTEST_SKIP() << "the vector methods are not available in this build";
  }
  const bool have_index = available("index.count", json::object()) &&
                          available("index.clear", {{"namespace", "nope"}}) &&
                          available("index.add", {{"docs", json::array()}}) &&
                          available("index.delete", {{"id", "x"}}) &&
                          available("search", {{"query", "x"}});
  const bool have_kvs =
      available("kvs.set", {{"namespace", "default"}, {"key", "k"}, {"value", "v"}});
  {
    auto c = client();
    ASSERT_TRUE(call(c, "namespace.create", {{"name", "shared_a"}, {"quality", 1}}).ok);
    ASSERT_TRUE(call(c, "namespace.create", {{"name", "shared_b"}, {"quality", 2}}).ok);
    ASSERT_TRUE(call(c, "namespace.create", {{"name", "cleared"}}).ok);
  }

  Failures failures;
  std::atomic<bool> stop{false};
  std::mutex acked_mu;
  std::map<std::string, std::set<std::string>> acked;  // namespace -> ids acknowledged live
  std::map<std::string, std::string> kvs_acked;        // key -> value in "shared_a"

  constexpr int kWriters = 4;
  constexpr int kBatches = 30;
  constexpr int kBatchSize = 4;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      auto c = client();
      const std::string ns = t % 2 == 0 ? "shared_a" : "shared_b";
      for (int b = 0; b < kBatches; ++b) {
        json entries = json::array();
        std::vector<std::string> ids;
        for (int k = 0; k < kBatchSize; ++k) {
          ids.push_back("w" + std::to_string(t) + "-" + std::to_string(b) + "-" +
                        std::to_string(k));
          entries.push_back(
              {{"id", ids.back()}, {"vector", vector_of(ids.back())}, {"text", ids.back()}});
        }
        // Odd batches go through the embedding path, even ones carry their own vectors.
        const bool embed = have_index && b % 2 == 1;
        json docs = json::array();
        for (const auto& id : ids) docs.push_back({{"id", id}, {"text", id}});
        auto added = embed ? call(c, "index.add", {{"docs", docs}, {"namespace", ns}})
                           : call(c, "vectors.add", {{"entries", entries}, {"namespace", ns}});
        if (!added.ok || added.result["added"] != kBatchSize) {
          failures.add("add: " + added.message + added.result.dump());
          continue;
        }
        {
          std::lock_guard lock(acked_mu);
          acked[ns].insert(ids.begin(), ids.end());
        }
        if (b % 3 == 0) {
          auto del = call(c, embed ? "index.delete" : "vectors.delete", json::array({ids[0], ns}));
          if (!del.ok || del.result["deleted"] != true) {
            failures.add("vectors.delete: " + del.message + del.result.dump());
          } else {
            std::lock_guard lock(acked_mu);
            acked[ns].erase(ids[0]);
          }
        }
        // Writes into the namespace that is being cleared only have to be answered.
        auto into_cleared = call(
            c, "vectors.add", {{"entries", json::array({entries[0]})}, {"namespace", "cleared"}});
        if (!into_cleared.ok) failures.add("vectors.add cleared: " + into_cleared.message);
        // Writes into a namespace that comes and goes are answered, or refused as not found.
        auto into_churn = call(c, "vectors.add", {{"entries", entries}, {"namespace", "churn"}});
        if (!into_churn.ok && into_churn.code != -32004 && into_churn.code != -32000) {
          failures.add("vectors.add churn: " + into_churn.message);
        }
        if (have_kvs) {
          std::string key = "k" + std::to_string(t) + "-" + std::to_string(b);
          auto set =
              call(c, "kvs.set", {{"namespace", "shared_a"}, {"key", key}, {"value", ids[1]}});
          if (!set.ok || set.result["success"] != true) {
            failures.add("kvs.set: " + set.message);
          } else {
            std::lock_guard lock(acked_mu);
            kvs_acked[key] = ids[1];
          }
        }
      }
    });
  }
  std::vector<std::thread> others;
  others.emplace_back([&] {  // searchers of both shared namespaces
    auto c = client();
    int i = 0;
    while (!stop.load()) {
      const std::string ns = i % 2 == 0 ? "shared_a" : "shared_b";
      auto hits = call(c, "vectors.search",
                       {{"vector", vector_of("w0-0-" + std::to_string(i % 4))},
                        {"top_k", 5},
                        {"namespace", ns}});
      if (!hits.ok || hits.result["hits"].size() > 5) {
        failures.add("vectors.search: " + hits.message);
      }
      if (have_index) {
        auto found = call(
            c, "search",
            {{"query", "w1-3-2"}, {"top_k", 3}, {"namespace", ns}, {"use_reranker", i % 3 == 0}});
        if (!found.ok || found.result["hits"].size() > 3) failures.add("search: " + found.message);
      }
      ++i;
    }
  });
  others.emplace_back([&] {  // the clearer
    auto c = client();
    while (!stop.load()) {
      if (have_index) {
        auto cleared = call(c, "index.clear", {{"namespace", "cleared"}});
        if (!cleared.ok) failures.add("index.clear: " + cleared.message);
      }
      if (have_kvs) {
        auto kc = call(c, "kvs.clear", {{"namespace", "cleared"}});
        if (!kc.ok) failures.add("kvs.clear: " + kc.message);
        (void)call(c, "kvs.set", {{"namespace", "cleared"}, {"key", "x"}, {"value", "y"}});
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  others.emplace_back([&] {  // a namespace that comes and goes under the writers
    auto c = client();
    while (!stop.load()) {
      auto created = call(c, "namespace.create", {{"name", "churn"}});
      if (!created.ok) failures.add("namespace.create churn: " + created.message);
      auto stats = call(c, "stats", {{"namespace", "churn"}});
      if (!stats.ok) failures.add("stats churn: " + stats.message);
      auto gone = call(c, "namespace.delete", {{"name", "churn"}});
      if (!gone.ok) failures.add("namespace.delete churn: " + gone.message);
    }
  });
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : others) th.join();
  failures.expect_none();

  // Every acknowledged document is there, every acknowledged deletion stays deleted, and the
  // counts agree; the same holds after a restart from the stored files.
  auto verify = [&] {
    auto c = client();
    for (const auto& [ns, ids] : acked) {
      expect_count(ns, ids.size(), have_index);
      for (const auto& id : ids) {
        auto got = call(c, "vectors.get", {{"id", id}, {"namespace", ns}});
        ASSERT_TRUE(got.ok) << got.message;
        EXPECT_FALSE(got.result["vector"].is_null()) << ns << "/" << id;
        EXPECT_EQ(got.result["text"], id);
      }
    }
    for (int t = 0; t < kWriters; ++t) {
      const std::string ns = t % 2 == 0 ? "shared_a" : "shared_b";
      auto got =
          call(c, "vectors.get", {{"id", "w" + std::to_string(t) + "-0-0"}, {"namespace", ns}});
      ASSERT_TRUE(got.ok);
      EXPECT_TRUE(got.result["vector"].is_null()) << "deleted document came back";
    }
    auto s = call(c, "stats", {{"namespace", "cleared"}});
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.result["documents"]["in_memory"], s.result["documents"]["in_storage"]);
    if (have_kvs) {
      for (const auto& [key, value] : kvs_acked) {
        auto got = call(c, "kvs.get", {{"namespace", "shared_a"}, {"key", key}});
        ASSERT_TRUE(got.ok) << got.message;
        EXPECT_EQ(got.result["value"], value) << key;
      }
    }
  };
  ASSERT_EQ(acked["shared_a"].size() + acked["shared_b"].size(),
            static_cast<std::size_t>(kWriters * kBatches * kBatchSize - kWriters * 10));
  verify();
  std::set<std::string> names{"default", "shared_a", "shared_b", "cleared"};
  expect_listing_consistent(names);
  restart();
  verify();
  expect_listing_consistent(names);
}

}  // namespace
}  // namespace zorv::testing
