#pragma once
// An in-process application state for the corpus methods: a temporary data directory, a scripted
// fake daemon, a gzip member of the test's own in place of the dataset built into the program,
// and a way to start the state again on the same directory (a restart).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "embedder/api/background_jobs.h"
#include "embedder/api/docs_test_env.h"
#include "embedder/storage/collection.h"
#include "support/gzip_fixture.h"

namespace zorv::embedder::api::corpus_test {

using docs_test::io;
using docs_test::run;

// How long a test waits for an event before it fails instead of hanging.
inline constexpr std::chrono::seconds kEventLimit{30};

// Runs the event loop until `done()` holds; false when `limit` passed first.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kEventLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io().restart();
    io().run_for(std::chrono::milliseconds(2));
  }
  return true;
}

class CorpusEnv {
 public:
  explicit CorpusEnv(std::vector<std::uint8_t> gzip, zorv::testing::FakeEmbedderd::Script script =
                                                         zorv::testing::FakeEmbedderd::healthy())
      : gzip_(std::move(gzip)), daemon_(std::move(script)) {}
  ~CorpusEnv() { stop(); }

  // Builds the state on the data directory (opening every database found there).
  void start() {
    auto namespaces = storage::NamespaceManager::open(data_dir());
    ASSERT_TRUE(namespaces) << namespaces.error().chain();
    auto cache = storage::EmbeddingCache::open(data_dir() / "embedding_cache.tstore");
    ASSERT_TRUE(cache) << cache.error().chain();
    AppStateOptions options;
    options.namespaces = *namespaces;
    options.cache = *cache;
    options.corpus_db_path = corpus_path().string();
    options.corpus_data = gzip_;
    state_ = std::make_unique<AppState>(std::move(options));
    auto client = EmbedderdClient::create(daemon_.url());
    ASSERT_TRUE(client) << client.error().chain();
    state_->with_embedderd_client(*client);
  }
  // Lets every corpus task finish, then drops the state.
  void stop() {
    EXPECT_TRUE(run_until([] { return job_tasks_running() == 0; }));
    state_.reset();
  }
  void restart() {
    stop();
    start();
  }

  AppState& state() { return *state_; }
  zorv::testing::FakeEmbedderd& daemon() { return daemon_; }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path corpus_path() const { return data_dir() / "corpus.tstore"; }

  RpcResult call(Handler handler, const Json& params = nullptr) {
    return run(handler(*state_, params));
  }
  Json ok(Handler handler, const Json& params = nullptr) {
    auto result = call(handler, params);
    EXPECT_TRUE(result) << params.dump() << ": " << result.error().message;
    return result ? *result : Json();
  }

  // Runs the loop until the job `key` has left "running" and its task has ended; the record.
  JobProgress finish_job(const std::string& key) {
    EXPECT_TRUE(run_until([&] {
      auto job = state_->job(key);
      return job && job->status != "running" && job_tasks_running() == 0;
    }));
    return state_->job(key).value_or(JobProgress{});
  }

  // "corpus.download" to its end; the job record.
  JobProgress download() {
    auto started = ok(handle_corpus_download);
    EXPECT_EQ(started["status"], "started");
    return finish_job("corpus.download");
  }

  std::size_t doc_count(const std::string& ns = "default") {
    auto collection = state_->namespaces().find(ns);
    return collection ? collection->count() : 0;
  }

 private:
  zorv::testing::TempDir dir_;
  std::vector<std::uint8_t> gzip_;
  zorv::testing::FakeEmbedderd daemon_;
  std::unique_ptr<AppState> state_;
};

// A daemon script that holds "embed" requests for corpus documents ("Q: ...") until `open` is
// set, and answers everything else at once as a healthy daemon does.
inline zorv::testing::FakeEmbedderd::Script gated_daemon(std::shared_future<void> open) {
  return [open](const zorv::testing::FakeRequest& req) {
    if (req.body.find("\"Q: ") != std::string::npos) open.wait();
    return zorv::testing::FakeEmbedderd::healthy()(req);
  };
}

}  // namespace zorv::embedder::api::corpus_test
