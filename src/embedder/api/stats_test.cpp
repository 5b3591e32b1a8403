// "info", "health", "stats", "corpus.download_status" and "corpus.job_status" on an in-process
// state over a temporary data directory.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "support/fake_embedderd.h"
#include "support/server_process.h"

namespace zorv::embedder::api {
namespace {

// Extends the shared fixture with a way to make the stored and the in-memory document counts
// differ, two figures that "stats" reports separately.
class StatsMethodsTest : public docs_test::DocsTest {
 protected:
  std::filesystem::path corpus_path() const { return data_dir() / "corpus.tstore"; }

  // Stores `stored` documents in the namespace's document store and puts the first `in_memory`
  // of them into its index.
  void add_docs(const std::string& ns, std::size_t stored, std::size_t in_memory) {
    auto collection = state_->namespaces().find(ns);
    ASSERT_NE(collection, nullptr);
    std::vector<storage::RawVector> entries;
    for (std::size_t i = 0; i < stored; ++i) {
      const std::string id = "doc-" + std::to_string(i);
      // The vector is derived from the id and has the width of the namespace's quality level; the
      // id doubles as the text.
      entries.push_back({id, zorv::testing::fake_embedding(id, collection->dimensions()), id});
    }
    // in_memory must not exceed stored, which is a precondition of std::span::first. With 5 and 2,
    // doc-0 and doc-1 go through the collection, and doc-2 to doc-4 are left for the direct write
    // below.
    ASSERT_TRUE(collection->add_vectors(std::span(entries).first(in_memory)));
    // The rest only in the store, written through a second connection to its file, as an
    // earlier run with a failed index would have left them.
    auto store = storage::Storage::open(collection->storage()->path().parent_path(),
                                        protocol::quality_precision(collection->quality()));
    ASSERT_TRUE(store) << store.error().chain();
    std::vector<storage::DocRecord> records;
    // Starts where the first group ended, so no id is written twice and the number of rows ends up
    // equal to stored.
    for (std::size_t i = in_memory; i < stored; ++i) {
      records.push_back({entries[i].id, *entries[i].text, entries[i].vector});
    }
    ASSERT_TRUE(store->put_batch(records));
  }
};

TEST_F(StatsMethodsTest, InfoAndHealthReportTheNamespaces) {
  ASSERT_TRUE(state_->namespaces().create("other", 2));
  add_docs("other", 4, 4);
  // A plain string is refused by the handlers that normalize their parameters. It passes here, as
  // the number does for health below, because neither answer depends on params.
  auto info = call(handle_info, Json("ignored"));
  ASSERT_TRUE(info);
  // The two namespaces are "other" and "default", which exists without being created by the test.
  EXPECT_EQ(*info, (Json{{"corpus_count", 0},
                         {"models_loaded", "remote(embedderd)"},
                         {"namespace_count", 2},
                         {"reranker_available", true},
                         {"total_doc_count", 4}}));
  auto health = call(handle_health, Json(5));
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, (Json{{"doc_count", 4},
                           {"model_count", 0},
                           {"models", "remote(embedderd)"},
                           {"models_loaded", true},
                           {"namespace_count", 2},
                           {"remote_embedderd", true},
                           {"reranker_available", true},
                           {"status", "ok"}}));
}

TEST_F(StatsMethodsTest, StatsOfALevelThreeNamespace) {
  ASSERT_TRUE(state_->namespaces().create("q3", 3));
  add_docs("q3", 1000, 1000);
  auto res = call(handle_stats, Json{{"namespace", "q3"}});
  ASSERT_TRUE(res) << res.error().message;
  const Json& s = *res;
  EXPECT_EQ(s["namespace"], "q3");
  EXPECT_EQ(s["namespace_exists"], true);
  EXPECT_EQ(s["config"], (Json{{"bytes_per_value", 1},
                               {"embed_dim", 768},
                               {"model_count", 0},
                               {"models_loaded", "remote(embedderd)"},
                               {"namespace_quality", 3}}));
  EXPECT_EQ(s["documents"], (Json{{"in_memory", 1000}, {"in_storage", 1000}}));
  // Each document accounts for 788 bytes, 768 for its vector and 20 for its id. The expected
  // megabytes use the same division as the handler, so the doubles can be compared exactly.
  EXPECT_EQ(s["memory"], (Json{{"id_bytes", 20000},
                               {"total_bytes", 788000},
                               {"total_mb", 788000 / 1048576.0},
                               {"vectors_bytes", 768000},
                               {"vectors_mb", 768000 / 1048576.0}}));
  // Read from disk after the call with no write in between, so the handler and the test look at
  // the same file size.
  auto db_bytes = std::filesystem::file_size(data_dir() / "q3" / "q3" / "rag.tstore");
  EXPECT_EQ(s["storage"], (Json{{"db_bytes", db_bytes}, {"db_mb", db_bytes / 1048576.0}}));
  // The resident size differs from run to run, so only its being positive and its agreement with
  // the megabyte figure can be checked.
  EXPECT_GT(s["process"]["rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_DOUBLE_EQ(s["process"]["rss_mb"].get<double>(),
                   s["process"]["rss_bytes"].get<double>() / 1048576.0);
  EXPECT_EQ(s["namespaces"]["count"], 2);
  EXPECT_EQ(s["namespaces"]["list"].size(), 2u);
  // No order of the list is assumed: an entry is judged by its name, and "default", which received
  // no documents, must show 0.
  for (const auto& entry : s["namespaces"]["list"]) {
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry["doc_count"], entry["name"] == "q3" ? 1000 : 0);
  }
}

TEST_F(StatsMethodsTest, StatsSeesStoredDocumentsMissingFromMemory) {
  add_docs("default", 5, 2);
  auto res = call(handle_stats, nullptr);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["namespace"], "default");
  EXPECT_EQ((*res)["documents"], (Json{{"in_memory", 2}, {"in_storage", 5}}));
  // A vector takes 384 bytes at this namespace's level, and only the two in the index count
  // towards memory, not the five in the store.
  EXPECT_EQ((*res)["memory"]["vectors_bytes"], 384 * 2);
}

TEST_F(StatsMethodsTest, StatsOfAMissingNamespaceAndTheCorpusFile) {
  auto res = call(handle_stats, Json::array({"nope"}));
  ASSERT_TRUE(res);
  // An unknown name is answered, not refused: a flag reports that it does not exist, and its
  // figures are 0 except bytes_per_value, which keeps its fallback of 2.
  EXPECT_EQ((*res)["namespace_exists"], false);
  EXPECT_EQ((*res)["config"]["namespace_quality"], 0);
  EXPECT_EQ((*res)["config"]["embed_dim"], 0);
  EXPECT_EQ((*res)["config"]["bytes_per_value"], 2);
  EXPECT_EQ((*res)["documents"], (Json{{"in_memory", 0}, {"in_storage", 0}}));
  EXPECT_EQ((*res)["memory"]["total_bytes"], 0);
  EXPECT_EQ((*res)["storage"]["db_bytes"], 0);
  // The state created an empty corpus database at start.
  const auto created = std::filesystem::file_size(corpus_path());
  EXPECT_EQ((*res)["corpus"], (Json{{"count", 0},
                                    {"db_bytes", created},
                                    {"db_mb", static_cast<double>(created) / 1048576.0}}));

  // Overwrites the database file with 3 * 524288 = 1572864 bytes, exactly 1.5 MB. The temporary
  // stream closes at the end of the statement, so the bytes are written out before the next call.
  // The new size shows because the handler asks the file system each time, while the count comes
  // from the state and stays 0.
  std::ofstream(corpus_path()) << std::string(3 * 524288, 'x');
  auto with_file = call(handle_stats, Json::object());
  ASSERT_TRUE(with_file);
  EXPECT_EQ((*with_file)["corpus"], (Json{{"count", 0}, {"db_bytes", 1572864}, {"db_mb", 1.5}}));
}

TEST_F(StatsMethodsTest, WrongParameterTypesFallBackToDefaults) {
  const Json wrong[] = {nullptr, true, 7, -1, 2.5, "", Json::array(), Json::object()};
  for (const auto& v : wrong) {
    SCOPED_TRACE(v.dump());
    // Each value is sent by name and by position, and neither form may raise an error. A wrong
    // type inside the container is forgiven, whereas the loop further down shows that params which
    // are themselves a boolean, number or string are refused.
    for (const Json& params : {Json{{"namespace", v}}, Json::array({v})}) {
      auto stats = call(handle_stats, params);
      ASSERT_TRUE(stats);
      EXPECT_EQ((*stats)["namespace"], "default");
      EXPECT_EQ((*stats)["namespace_exists"], true);
    }
    // Only a non-string key reads as the default key; an empty string is looked up as given.
    auto job = call(handle_corpus_job_status, Json{{"job_key", v}});
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["job_key"], v == Json("") ? "" : "corpus.load.default");
  }
  for (Handler h : {handle_stats, handle_corpus_job_status}) {
    for (const Json& params : {Json(true), Json(3), Json("x")}) {
      auto res = call(h, params);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
      EXPECT_EQ(res.error().message, "params must be an array or object");
    }
  }
  // Falling back must not create a namespace as a side effect, so the default one is still alone.
  EXPECT_EQ(state_->namespaces().list().size(), 1u);
  EXPECT_EQ(state_->oplog().size(), 0u);  // statistics write nothing to the operation log
}

TEST_F(StatsMethodsTest, JobStatus) {
  auto missing = call(handle_corpus_job_status, nullptr);
  ASSERT_TRUE(missing);
  // Comparing the whole object also proves that progress_pct is absent when there is no job.
  EXPECT_EQ(*missing, (Json{{"job_key", "corpus.load.default"},
                            {"message", "No such job"},
                            {"status", "not_found"}}));

  // 42.5 is exact as a float, so it equals the double in the expected answer. The fourth field, 9,
  // has no counterpart in the reply.
  state_->set_job("corpus.load.docs", JobProgress{"running", 42.5f, "Loaded 10 of 20", 9, {}});
  auto found = call(handle_corpus_job_status, Json::array({"corpus.load.docs"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Json{{"job_key", "corpus.load.docs"},
                          {"message", "Loaded 10 of 20"},
                          {"progress_pct", 42.5},
                          {"status", "running"}}));

  // JSON has no form for NaN, so a job with such a percentage must still give a readable answer.
  state_->set_job("odd",
                  JobProgress{"failed", std::numeric_limits<float>::quiet_NaN(), "x", {}, {}});
  auto odd = call(handle_corpus_job_status, Json{{"job_key", "odd"}});
  ASSERT_TRUE(odd);
  EXPECT_TRUE((*odd)["progress_pct"].is_null());
}

TEST_F(StatsMethodsTest, DownloadStatus) {
  auto idle = call(handle_corpus_download_status, Json(1));  // params are not read
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, (Json{{"corpus_count", 0},
                         {"message", "Corpus not downloaded yet"},
                         {"progress_pct", 0.0},
                         {"status", "not_started"}}));

  // The corpus is still empty, so this answer can come only from the job entry, which replaces
  // "not_started" as soon as it is set. Its percentage and message are passed through unchanged.
  state_->set_job("corpus.download", JobProgress{"running", 12.0f, "Extracting", {}, {}});
  auto running = call(handle_corpus_download_status, nullptr);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, (Json{{"corpus_count", 0},
                            {"message", "Extracting"},
                            {"progress_pct", 12.0},
                            {"status", "running"}}));
}

}  // namespace
}  // namespace zorv::embedder::api
