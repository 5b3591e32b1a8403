// "corpus.load", "corpus.load_batch" and "corpus.benchmark" on an in-process state with a corpus
// extracted from a gzip member made here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "embedder/api/corpus_test_env.h"

namespace zorv::embedder::api {
namespace {

using corpus_test::CorpusEnv;
using corpus_test::gated_daemon;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using zorv::testing::FakeEmbedderd;
using zorv::testing::FakeReply;
using zorv::testing::FakeRequest;
using zorv::testing::gzip_member;
using zorv::testing::numbered_corpus_text;

// Runs the corpus load, batch load and benchmark handlers on a state whose corpus the fixture
// fills by a finished download. A background load is followed through its job record with
// finish_job or run_until, while the batch load and the benchmark give their whole result in the
// answer. A load continues from the namespace's document count and a batch starts where the
// request says, so the tests check counts and the ids on both sides of a slice's border.
// GatedLoadTest holds back corpus embeddings to stop a job at a known progress. Expected texts and
// ids such as "qa_399" are written for 400 pairs and change with kPairs.
constexpr std::size_t kPairs = 400;

// A state with a corpus of kPairs numbered pairs, extracted.
class CorpusLoadTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their daemon script here. The body runs while a gated script is still
  // closed, so it can only do work that embeds no corpus documents, as the download does.
  explicit CorpusLoadTest(FakeEmbedderd::Script script = FakeEmbedderd::healthy())
      : env_(gzip_member(numbered_corpus_text(kPairs)), std::move(script)) {
    env_.start();
    // The ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // download is recorded and the test body still runs.
    EXPECT_EQ(env_.download().status, "completed");
  }

  // "corpus.load" to the end of its job; the job record.
  JobProgress load(const Json& params, const std::string& ns = "default") {
    // `ns` only forms the job key and is not added to `params`. To load another namespace the
    // caller has to name it in both places.
    auto started = env_.ok(handle_corpus_load, params);
    EXPECT_EQ(started["status"], "started") << started.dump();
    return env_.finish_job("corpus.load." + ns);
  }

  // A missing id is a successful answer with a null "text", which becomes nullopt here. An error
  // answer would already fail the test inside ok().
  std::optional<std::string> text_of(const std::string& id, const std::string& ns = "default") {
    auto got = env_.ok(handle_index_get, {{"id", id}, {"namespace", ns}});
    if (got["text"].is_null()) return std::nullopt;
    return got["text"].get<std::string>();
  }

  // Its destructor runs the loop until no job task is left, so whatever a task waits on has to be
  // released before this member is destroyed.
  CorpusEnv env_;
};

// The load starts at the namespace's document count, whatever those documents are. Five own
// documents make it start at pair 5, and a count of 10 then takes qa_5 to qa_14, giving 15
// documents in all.
TEST_F(CorpusLoadTest, ContinuesAfterTheNamespacesOwnDocuments) {
  Json own = Json::array();
  for (int i = 0; i < 5; ++i) own.push_back({{"id", "own" + std::to_string(i)}, {"text", "mine"}});
  env_.ok(handle_index_add, {{"docs", own}});

  auto started = env_.ok(handle_corpus_load, {{"count", 10}});
  // The whole object is compared, so an added or missing field fails the test as well as a changed
  // value.
  EXPECT_EQ(started, (Json{{"count", 10},
                           {"job_key", "corpus.load.default"},
                           {"message", "Loading 10 corpus docs in background"},
                           {"model", "Fast"},
                           {"namespace", "default"},
                           {"quality", 1},
                           {"status", "started"}}));
  auto job = env_.finish_job("corpus.load.default");
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.progress_pct, 100.0f);
  // Time and rate differ from run to run, so the pattern fixes only the count and the single
  // decimal of the seconds.
  EXPECT_THAT(job.message, MatchesRegex("Loaded 10 docs in [0-9]+\\.[0-9]s \\([0-9]+ docs/sec\\)"));
  EXPECT_EQ(env_.doc_count(), 15u);
  EXPECT_EQ(text_of("qa_5"), "Q: Question 5? A: Answer 5");
  EXPECT_EQ(text_of("qa_14"), "Q: Question 14? A: Answer 14");
  EXPECT_EQ(text_of("qa_4"), std::nullopt);
  EXPECT_EQ(text_of("qa_15"), std::nullopt);
  // The operation log has the job's start and end.
  auto entries = env_.state().oplog().since(0);
  // Has to be an ASSERT: with fewer than two entries, size() - 2 below would wrap around and index
  // far outside the vector.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].message, "Load 10 corpus docs (background)");
  EXPECT_EQ(entries.back().message, job.message);
  EXPECT_EQ(entries.back().metadata["loaded"], 10);
}

// The restart builds a new state on the same directory, so the second load can find its start only
// from the stored documents. It begins at qa_150, which shows that nothing is repeated or left out
// at the border.
TEST_F(CorpusLoadTest, FollowUpLoadsContinueAcrossARestartUntilComplete) {
  EXPECT_EQ(load({{"count", 150}}).status, "completed");
  env_.restart();
  EXPECT_EQ(env_.doc_count(), 150u);
  // In an array the first element is the count. Of the 1000 asked for, only 400 - 150 = 250 pairs
  // remain, and the load is cut to these without an error.
  EXPECT_EQ(load(Json::array({1000})).status, "completed");  // by position
  EXPECT_EQ(env_.doc_count(), kPairs);
  EXPECT_EQ(text_of("qa_150"), "Q: Question 150? A: Answer 150");
  EXPECT_EQ(text_of("qa_399"), "Q: Question 399? A: Answer 399");

  // With no pair left the answer is "completed" at once. It carries no "job_key", so a caller has
  // to look at "status" before it waits for a job.
  auto done = env_.ok(handle_corpus_load, {{"count", 10}});
  EXPECT_EQ(done, (Json{{"already_loaded", kPairs},
                        {"corpus_total", kPairs},
                        {"loaded", 0},
                        {"message", "Already loaded all 400 corpus documents for this namespace"},
                        {"model", "Fast"},
                        {"namespace", "default"},
                        {"quality", 1},
                        {"status", "completed"}}));
}

TEST_F(CorpusLoadTest, CountZeroStartsNothing) {
  auto done = env_.ok(handle_corpus_load, {{"count", 0}});
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["already_loaded"], 0);
  // The number in the text is that of "already_loaded", 0 here, although the corpus holds 400
  // pairs.
  EXPECT_EQ(done["message"], "Already loaded all 0 corpus documents for this namespace");
  EXPECT_FALSE(env_.state().job("corpus.load.default").has_value());
}

TEST_F(CorpusLoadTest, RequestErrorsLeaveTheJobTableAlone) {
  auto missing = env_.call(handle_corpus_load, {{"namespace", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32004);
  EXPECT_EQ(missing.error().message,
            "Namespace not found: 'nope'. Create it first with namespace.create");
  // A JSON string is neither an object nor an array, so it is refused as invalid parameters
  // instead of being read as defaults.
  auto bad = env_.call(handle_corpus_load, Json("text"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  // The one record comes from the fixture's download. Both requests have to be refused before a
  // load record is made.
  EXPECT_TRUE(env_.state().jobs().size() == 1);  // only "corpus.download"
}

// The model follows from the quality stored with the namespace, as the load request names none.
// The job key ends in the namespace's name, so loads of different namespaces have separate
// records.
TEST_F(CorpusLoadTest, QualityThreeNamespace) {
  env_.ok(handle_namespace_create, {{"name", "deep"}, {"quality", 3}});
  auto started = env_.ok(handle_corpus_load, {{"count", 20}, {"namespace", "deep"}});
  EXPECT_EQ(started["model"], "Quality");
  EXPECT_EQ(started["quality"], 3);
  EXPECT_EQ(env_.finish_job("corpus.load.deep").status, "completed");
  EXPECT_EQ(env_.doc_count("deep"), 20u);
}

// Uses CorpusEnv directly because the fixture would already have run the download. The three pairs
// exist only in the gzip member, and until they are extracted the corpus counts as empty.
TEST(CorpusLoad, EmptyCorpusIsRefused) {
  CorpusEnv env(gzip_member(numbered_corpus_text(3)));
  env.start();
  auto load = env.call(handle_corpus_load);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, -32000);
  EXPECT_EQ(load.error().message,
            "Corpus is empty. Call corpus.download first to download TriviaQA dataset.");
  auto batch = env.call(handle_corpus_load_batch);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message,
            "Corpus is empty. Click 'Download TriviaQA' in Server Stats first.");
}

// A daemon that answers half of its "embed" answer for corpus documents and then closes, as one
// that dies in the middle of a load.
FakeEmbedderd::Script dies_halfway() {
  return [](const FakeRequest& req) {
    FakeReply reply = FakeEmbedderd::healthy()(req);
    // The quote in the pattern matches a JSON string that begins with "Q: ", the form of a corpus
    // document. Other texts and queries still get their full answer.
    if (req.body.find("\"Q: ") != std::string::npos) reply.body.resize(reply.body.size() / 2);
    return reply;
  };
}

TEST_F(CorpusLoadTest, DaemonFailingHalfwayFailsTheJobAndAddsNothing) {
  EXPECT_EQ(load({{"count", 100}}).status, "completed");
  env_.daemon().set_script(dies_halfway());
  auto job = load({{"count", 100}});
  EXPECT_EQ(job.status, "failed");
  // The progress stays where the embedding step had put it, which tells a failure there from one
  // while indexing, at 60.
  EXPECT_EQ(job.progress_pct, 10.0f);
  EXPECT_THAT(job.message, StartsWith("Embedding failed: embedderd embed failed: "));
  // Still the 100 of the first load: documents are added only after their embedding has succeeded,
  // so a failed job leaves no gap for the next load to skip.
  EXPECT_EQ(env_.doc_count(), 100u);
  EXPECT_EQ(env_.state().oplog().since(0).back().status, OperationStatus::Failed);

  // Once the daemon works again the next load continues where the namespace stands.
  env_.daemon().set_script(FakeEmbedderd::healthy());
  EXPECT_EQ(load({{"count", 100}}).status, "completed");
  EXPECT_EQ(env_.doc_count(), 200u);
  EXPECT_EQ(text_of("qa_100"), "Q: Question 100? A: Answer 100");
}

// The gate of GatedLoadTest, built before the state whose daemon waits on it.
struct Gate {
  std::promise<void> promise;
  // Initialized from `promise`, so it has to be declared after it. A shared future can be copied
  // into the script and waited on by several requests.
  std::shared_future<void> opened = promise.get_future().share();
};

// Corpus embeddings wait until the test opens the gate.
class GatedLoadTest : private Gate, public CorpusLoadTest {
 protected:
  // Bases are built in the order listed, so `opened` is ready when the script copies it. As a
  // member of this class it would be built only after CorpusLoadTest.
  GatedLoadTest() : CorpusLoadTest(gated_daemon(opened)) {}
  // Runs before the base class destroys env_, whose destructor waits for the job tasks. If a test
  // stopped early with the gate closed, that wait would last until its time limit.
  ~GatedLoadTest() override { open_gate(); }
  void open_gate() {
    // Setting a promise twice throws, and both a test and the destructor call this, so only the
    // first call may reach it.
    if (!opened_) promise.set_value();
    opened_ = true;
  }

  bool opened_ = false;
};

TEST_F(GatedLoadTest, SecondLoadWhileRunningAndCancelledJobRunsToItsEnd) {
  // A search whose query vector is cached needs no daemon while the gate is closed.
  env_.ok(handle_index_add, {{"docs", {{{"id", "own"}, {"text", "blue sky"}}}}});
  env_.ok(handle_search, {{"query", "blue sky"}, {"rerank", false}});

  EXPECT_EQ(env_.ok(handle_corpus_load, {{"count", 50}})["status"], "started");
  // At 10 the job has reached the embedding step and stays there while the gate is closed, which
  // makes the message and progress compared below stable.
  ASSERT_TRUE(corpus_test::run_until(
      [&] { return env_.state().job("corpus.load.default")->progress_pct == 10.0f; }));
  EXPECT_EQ(env_.ok(handle_corpus_load, {{"count", 50}}), (Json{{"job_key", "corpus.load.default"},
                                                                {"message", "Embedding 50 docs..."},
                                                                {"progress_pct", 10.0},
                                                                {"status", "already_running"}}));
  EXPECT_EQ(env_.ok(handle_corpus_job_status)["status"], "running");
  auto hits = env_.ok(handle_search, {{"query", "blue sky"}, {"rerank", false}});
  // Only "own" is found, as none of the 50 documents is indexed before its embedding arrives.
  EXPECT_EQ(hits["hits"].size(), 1u);

  // Marked cancelled from outside: the job keeps the mark while it runs and ends "completed".
  env_.state().update_job("corpus.load.default", [](JobProgress& j) { j.status = "cancelled"; });
  open_gate();
  // The status is no longer "running" after the mark, so only the task counter tells when the job
  // has really ended.
  ASSERT_TRUE(corpus_test::run_until([&] { return job_tasks_running() == 0; }));
  auto job = env_.state().job("corpus.load.default");
  EXPECT_EQ(job->status, "completed");
  // The document added at the start plus all 50 of the load: the mark did not stop the job.
  EXPECT_EQ(env_.doc_count(), 51u);
}

TEST_F(GatedLoadTest, NamespaceDeletedWhileLoadingFailsTheJob) {
  env_.ok(handle_namespace_create, {{"name", "gone"}});
  // Without a count the load takes every remaining pair, here all 400.
  EXPECT_EQ(env_.ok(handle_corpus_load, {{"namespace", "gone"}})["count"], kPairs);
  ASSERT_TRUE(corpus_test::run_until(
      [&] { return env_.state().job("corpus.load.gone")->progress_pct == 10.0f; }));
  // Has to come between the wait above and open_gate(). Deleted earlier, the namespace would make
  // the request itself fail; deleted later, the load could already have finished.
  env_.ok(handle_namespace_delete, {{"name", "gone"}});
  open_gate();
  auto job = env_.finish_job("corpus.load.gone");
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.message,
            "Indexing failed: Namespace not found: 'gone'. Create it first with namespace.create");
  // Embedding succeeded and the job had moved on to indexing, where the missing namespace was
  // noticed.
  EXPECT_EQ(job.progress_pct, 60.0f);
}

TEST_F(CorpusLoadTest, LoadBatchSlices) {
  auto first = env_.ok(handle_corpus_load_batch,
                       {{"start_idx", 0}, {"batch_size", 100}, {"corpus_limit", 250}});
  EXPECT_EQ(first["loaded"], 100);
  EXPECT_EQ(first["start"], 0);
  EXPECT_EQ(first["end"], 100);
  EXPECT_EQ(first["total"], 250);
  EXPECT_EQ(first["corpus_total"], kPairs);
  // The end of the slice over the total: 100 / 250 = 40 percent.
  EXPECT_EQ(first["progress"], 40.0);
  // Checked apart from the value because a JSON integer 40 would compare equal to 40.0.
  EXPECT_TRUE(first["progress"].is_number_float());
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["namespace"], "default");
  const auto& timing = first["timing"];
  EXPECT_EQ(timing["total_ms"], timing["embed_ms"].get<std::uint64_t>() +
                                    timing["index_ms"].get<std::uint64_t>() +
                                    timing["store_ms"].get<std::uint64_t>());
  EXPECT_TRUE(first["performance"]["docs_per_second"].is_number_integer());
  EXPECT_TRUE(first["performance"]["ms_per_doc"].is_number_float());

  // The order is start, batch size, limit. The slice 200 to 300 is cut at the limit of 250, which
  // leaves 50 documents.
  auto last = env_.ok(handle_corpus_load_batch, Json::array({200, 100, 250}));  // by position
  EXPECT_EQ(last["loaded"], 50);
  EXPECT_EQ(last["end"], 250);
  EXPECT_EQ(last["progress"], 100.0);
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(env_.doc_count(), 150u);
  EXPECT_EQ(text_of("qa_249"), "Q: Question 249? A: Answer 249");
  // A batch starts where the request says and not at the document count, so pairs 100 to 199 stay
  // out and the namespace holds 100 + 50 documents.
  EXPECT_EQ(text_of("qa_150"), std::nullopt);

  // A start at or past the total gives this short answer, without "timing" or "performance".
  const Json past_end{{"done", true}, {"loaded", 0}, {"progress", 100.0}, {"total", 250}};
  EXPECT_EQ(env_.ok(handle_corpus_load_batch, {{"start_idx", 250}, {"corpus_limit", 250}}),
            past_end);
  // A limit of 0 puts even start 0 at the end, so progress is reported as 100 and not computed
  // from a total of zero.
  EXPECT_EQ(env_.ok(handle_corpus_load_batch, {{"corpus_limit", 0}}),
            (Json{{"done", true}, {"loaded", 0}, {"progress", 100.0}, {"total", 0}}));
  // Defaults: start 0, batch 100, limit 10000 (the whole corpus of 400 here).
  auto defaults = env_.ok(handle_corpus_load_batch, {{"start_idx", -5}, {"batch_size", "x"}});
  EXPECT_EQ(defaults["loaded"], 100);
  EXPECT_EQ(defaults["total"], kPairs);
  EXPECT_EQ(defaults["progress"], 25.0);
  // Nothing goes to the job table or the operation log.
  EXPECT_EQ(env_.state().jobs().size(), 1u);

  auto missing = env_.call(handle_corpus_load_batch, {{"namespace", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32004);
}

TEST_F(CorpusLoadTest, BenchmarkQueries) {
  auto empty = env_.ok(handle_corpus_benchmark);
  EXPECT_EQ(empty["queries"], 5);
  ASSERT_EQ(empty["results"].size(), 5u);
  EXPECT_EQ(empty["results"][0]["query"], "What is the capital of France?");
  EXPECT_EQ(empty["results"][4]["query"], "Who invented the telephone?");
  // A query without hits still has its entry in "results", with a null in place of the top result.
  EXPECT_TRUE(empty["results"][0]["top_result"].is_null());  // empty namespace
  EXPECT_EQ(empty["top_k"], 10);
  EXPECT_EQ(empty["model"], "Fast");

  load({{"count", 50}});
  auto mine =
      env_.ok(handle_corpus_benchmark, {{"queries", {"Question 7? Answer 7"}}, {"top_k", 3}});
  EXPECT_EQ(mine["queries"], 1);
  EXPECT_EQ(mine["top_k"], 3);
  const auto& entry = mine["results"][0];
  // Only the id's prefix is checked, so the test does not depend on how the fake daemon's vectors
  // rank the pairs.
  EXPECT_THAT(entry["top_result"]["id"].get<std::string>(), StartsWith("qa_"));
  EXPECT_TRUE(entry["top_result"]["score"].is_number());
  EXPECT_EQ(entry["total_us"],
            entry["embed_us"].get<std::uint64_t>() + entry["search_us"].get<std::uint64_t>());
  EXPECT_TRUE(mine["avg_total_us"].is_number_float());

  // An empty list is a valid request for no queries and does not bring in the five defaults. The
  // averages are null, as there is nothing to divide by.
  auto none = env_.ok(handle_corpus_benchmark, {{"queries", Json::array()}});
  EXPECT_EQ(none["queries"], 0);
  EXPECT_EQ(none["results"], Json::array());
  EXPECT_TRUE(none["avg_embed_us"].is_null());
  EXPECT_TRUE(none["avg_search_us"].is_null());
  EXPECT_TRUE(none["avg_total_us"].is_null());
  // A "queries" value that is not an array, or an array with any element that is not a string, is
  // dropped as a whole and the five default queries run. The valid "a" in the next call is not
  // used alone.
  EXPECT_EQ(env_.ok(handle_corpus_benchmark, {{"queries", "one string"}})["queries"], 5);
  EXPECT_EQ(env_.ok(handle_corpus_benchmark, {{"queries", {"a", 1}}})["queries"], 5);

  auto missing = env_.call(handle_corpus_benchmark, {{"namespace", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32004);
}

}  // namespace
}  // namespace zorv::embedder::api
