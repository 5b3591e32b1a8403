// "namespace.reembed" on an in-process state whose fake daemon switches models: the job brings a
// flagged namespace to the daemon's model, searches during it see one model only, a cancel leaves
// the namespace as it was, and bad calls are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "embedder/api/corpus_test_env.h"

namespace zorv::embedder::api {
namespace {

using corpus_test::run_until;
using docs_test::DocsEnv;
using zorv::testing::FakeEmbedderd;
using zorv::testing::FakeReply;
using zorv::testing::FakeRequest;

// A daemon script whose "embed" answers wait until the test opens the gate (30 s at most).
class Gate {
 public:
  FakeEmbedderd::Script hold(FakeEmbedderd::Script inner) {
    return [this, inner = std::move(inner)](const FakeRequest& req) {
      if (req.target != "/health") {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
      }
      return inner(req);
    };
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Reembed : public ::testing::Test {
 protected:
  Reembed() : env_(FakeEmbedderd::with_model("model-a")) {}
  ~Reembed() override {
    EXPECT_TRUE(run_until([] { return job_tasks_running() == 0; }));
  }

  Json ok(Handler handler, const Json& params) { return env_.ok(handler, params); }

  // `n` documents with texts of their own, and one raw vector without text.
  void fill(std::size_t n) {
    ok(handle_namespace_create, {{"name", "notes"}, {"quality", 2}});
    Json docs = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      docs.push_back({{"id", "d" + std::to_string(i)},
                      {"text", "text number " + std::to_string(i)},
                      {"metadata", {{"i", i}}}});
    }
    ok(handle_index_add, {{"namespace", "notes"}, {"docs", docs}});
    std::vector<float> raw(384, 0.0f);
    raw[0] = 1.0f;
    ok(handle_vectors_add,
       {{"namespace", "notes"}, {"entries", {{{"id", "raw"}, {"vector", raw}}}}});
  }

  // The daemon now runs the negated model, answering each embedding after `delay`; a first
  // embedding tells the service.
  void switch_daemon(std::chrono::milliseconds delay = {}) {
    env_.daemon().set_script(slow(FakeEmbedderd::with_model("model-b", /*negated=*/true), delay));
    ok(handle_embed, {{"texts", {"tell the service"}}, {"quality", 2}});
    ASSERT_EQ(env_.state().daemon_model(), "model-b");
  }

  static FakeEmbedderd::Script slow(FakeEmbedderd::Script inner, std::chrono::milliseconds delay) {
    return [inner = std::move(inner), delay](const FakeRequest& req) {
      FakeReply reply = inner(req);
      if (req.target != "/health") reply.delay = delay;
      return reply;
    };
  }

  // The sign of each document's score for a query that shares words with every text (the fake
  // daemon's vectors are sparse word features, so the score is positive under one model). Negating
  // a model flips the sign of every score of a document whose vector and the query's come from
  // different models, so the map before a re-embedding is the negation of the map after it, and any
  // mix of the two models shows as a map that equals neither.
  std::map<std::string, int> signs() {
    Json result =
        ok(handle_search,
           {{"namespace", "notes"}, {"query", "text number"}, {"top_k", 1000}, {"rerank", false}});
    std::map<std::string, int> out;
    for (const auto& hit : result["hits"]) {
      if (hit["id"] != "raw") out[hit["id"]] = hit["score"].get<double>() > 0 ? 1 : -1;
    }
    return out;
  }

  static std::map<std::string, int> negated(std::map<std::string, int> signs) {
    for (auto& [id, sign] : signs) sign = -sign;
    return signs;
  }

  Json stats() { return ok(handle_namespace_stats, {{"name", "notes"}}); }

  // Runs the loop until the job's task has ended; its record.
  JobProgress finish() {
    EXPECT_TRUE(run_until([] { return job_tasks_running() == 0; }));
    return env_.state().job("namespace.reembed.notes").value_or(JobProgress{});
  }

  DocsEnv env_;
};

TEST_F(Reembed, BringsAFlaggedNamespaceToTheDaemonsModel) {
  fill(600);
  switch_daemon(std::chrono::milliseconds(40));
  EXPECT_EQ(stats().value("model_matches", true), false);
  const auto before = signs();
  ASSERT_EQ(before.size(), 600u);

  Json started = ok(handle_namespace_reembed, {{"name", "notes"}});
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["job_key"], "namespace.reembed.notes");
  EXPECT_EQ(started["documents"], 601);
  EXPECT_EQ(started["model"], "model-b");
  // Searches while the job runs see the old vectors or the new ones, never both.
  std::vector<std::map<std::string, int>> during;
  ASSERT_TRUE(run_until([&] {
    during.push_back(signs());
    auto job = env_.state().job("namespace.reembed.notes");
    return job && job->status != "running";
  }));
  const JobProgress job = finish();
  EXPECT_EQ(job.status, "completed") << job.message;
  const auto after = signs();
  EXPECT_EQ(after, negated(before)) << "every vector is of the new model";
  std::size_t old_seen = 0;
  for (const auto& seen : during) {
    ASSERT_TRUE(seen == before || seen == after) << "a search saw both models";
    old_seen += seen == before ? 1 : 0;
  }
  EXPECT_GT(old_seen, 0u) << "no search ran during the job";

  EXPECT_EQ(job.progress_pct, 100.0f);
  ASSERT_TRUE(job.result);
  EXPECT_EQ(*job.result, Json({{"changed_meanwhile", 0},
                               {"model", "model-b"},
                               {"reembedded", 600},
                               {"seconds", (*job.result)["seconds"]},
                               {"without_text", 1}}));
  EXPECT_NE(job.message.find("1 without text kept their vectors"), std::string::npos)
      << job.message;
  EXPECT_EQ(ok(handle_jobs_status, {{"key", "namespace.reembed.notes"}})["result"], *job.result);
  EXPECT_FALSE(stats().contains("model_matches")) << stats().dump();
  EXPECT_FALSE(
      ok(handle_search, {{"namespace", "notes"}, {"query", "text number"}, {"rerank", false}})
          .contains("warning"));
  EXPECT_EQ(env_.state().namespaces().find("notes")->index().get_metadata("d7"), Json({{"i", 7}}));
  RecordProperty("searches_during_the_job", static_cast<int>(during.size()));
}

TEST_F(Reembed, ACancelLeavesTheNamespaceAsItWas) {
  fill(600);
  Gate gate;
  switch_daemon();
  const auto before = signs();
  env_.daemon().set_script(gate.hold(FakeEmbedderd::with_model("model-b", /*negated=*/true)));
  ok(handle_namespace_reembed, {{"name", "notes"}});
  // A second call while it runs starts nothing.
  EXPECT_EQ(ok(handle_namespace_reembed, {{"name", "notes"}})["status"], "already_running");
  EXPECT_EQ(ok(handle_jobs_cancel, {{"key", "namespace.reembed.notes"}})["cancelled"], true);
  gate.open();
  const JobProgress job = finish();
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_NE(job.message.find("the namespace keeps its vectors"), std::string::npos) << job.message;
  EXPECT_EQ(signs(), before);
  EXPECT_EQ(stats().value("model_matches", true), false);
  // It can run again, to its end.
  EXPECT_EQ(ok(handle_namespace_reembed, {{"name", "notes"}})["status"], "started");
  EXPECT_EQ(finish().status, "completed");
  EXPECT_EQ(signs(), negated(before));
}

TEST_F(Reembed, AFailingDaemonChangesNothing) {
  fill(10);
  const auto before = signs();
  ok(handle_cache_clear, Json::object());
  env_.daemon().set_script([](const FakeRequest& req) {
    if (req.target == "/health") return FakeEmbedderd::with_model("model-a")(req);
    return FakeReply{500, "broken"};
  });
  ok(handle_namespace_reembed, {{"name", "notes"}});
  const JobProgress job = finish();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.message.rfind("Embedding failed: ", 0), 0u) << job.message;
  env_.daemon().set_script(FakeEmbedderd::with_model("model-a"));
  EXPECT_EQ(signs(), before);
  // The namespace is free for the next one.
  EXPECT_EQ(ok(handle_namespace_reembed, {{"name", "notes"}})["status"], "started");
  EXPECT_EQ(finish().status, "completed");
}

TEST_F(Reembed, BadCallsAreRefused) {
  auto missing = env_.call(handle_namespace_reembed, {{"name", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32004);
  auto bad = env_.call(handle_namespace_reembed, Json("notes"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_FALSE(env_.state().job("namespace.reembed.nope"));
}

}  // namespace
}  // namespace zorv::embedder::api
