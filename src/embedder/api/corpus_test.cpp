// "corpus.stats" and "corpus.download" on an in-process state, with gzip members made here in
// place of the dataset built into the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "embedder/api/corpus_test_env.h"

namespace zorv::embedder::api {
namespace {

using corpus_test::CorpusEnv;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using zorv::testing::gzip_member;
using zorv::testing::numbered_corpus_text;
using namespace std::string_literals;

// Follows the corpus from a gzip member to its store and checks what the stats, info and status
// methods report on the way. A download runs as a background job, and its record supplies the
// status while it runs and after it fails. With no record, as before the first download or after a
// restart, the status comes from the number of stored pairs. The last tests feed damaged input,
// first as gzip data and then as a store file that has to be in place before start().
TEST(CorpusStats, FreshDirectoryCreatesAnEmptyStore) {
  CorpusEnv env(gzip_member(numbered_corpus_text(3)));
  env.start();
  auto stats = env.ok(handle_corpus_stats);
  EXPECT_EQ(stats["count"], 0);
  EXPECT_EQ(stats["db_path"], env.corpus_path().string());
  EXPECT_GT(stats["size_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_DOUBLE_EQ(stats["size_mb"].get<double>(), stats["size_bytes"].get<double>() / 1048576.0);
  EXPECT_TRUE(std::filesystem::exists(env.corpus_path()));
  EXPECT_EQ(env.ok(handle_info)["corpus_count"], 0);
}

TEST(CorpusDownload, ExtractsPairsOnceThenReportsThem) {
  // 250 pairs, one line without a NUL (skipped) and a CRLF line ending.
  const std::string text = numbered_corpus_text(249) + "not a pair\n" + "Last?\0It is\r\n"s;
  CorpusEnv env(gzip_member(text));
  env.start();
  // No job exists yet, so this answer is made without a record and no download is started by
  // asking.
  EXPECT_EQ(env.ok(handle_corpus_download_status), (Json{{"corpus_count", 0},
                                                         {"message", "Corpus not downloaded yet"},
                                                         {"progress_pct", 0.0},
                                                         {"status", "not_started"}}));

  auto job = env.download();
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.progress_pct, 100.0f);
  EXPECT_THAT(job.message, MatchesRegex("Loaded 250 Q&A pairs into corpus in [0-9]+\\.[0-9]s"));
  EXPECT_EQ(env.state().corpus_count(), 250u);
  EXPECT_EQ(env.ok(handle_corpus_stats)["count"], 250);
  EXPECT_EQ(env.ok(handle_info)["corpus_count"], 250);

  // Decided by the stored pairs: a filled corpus is not extracted again, and the answer has
  // "count" in place of a job's message.
  auto again = env.ok(handle_corpus_download);
  EXPECT_EQ(again, (Json{{"count", 250},
                         {"db_path", env.corpus_path().string()},
                         {"status", "already_loaded"}}));
  auto status = env.ok(handle_corpus_download_status);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["corpus_count"], 250);

  auto access = env.state().corpus();
  ASSERT_TRUE(access);
  // Five entries are asked for from index 248 but only 250 - 248 = 2 exist, so the range is cut
  // short without an error.
  auto last = (*access)->get_range(248, 5).value();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], (storage::QAEntry{"Question 248?", "Answer 248", 248}));
  // The skipped line used up no index, so this pair directly follows 248. The carriage return is
  // not part of the answer.
  EXPECT_EQ(last[1], (storage::QAEntry{"Last?", "It is", 249}));
}

TEST(CorpusDownload, AfterRestartTheStoreIsOpenedAndCounted) {
  CorpusEnv env(gzip_member(numbered_corpus_text(40)));
  env.start();
  env.download();
  // The new state starts with no job records, so the count and the "completed" status below can
  // only come from the store on disk.
  env.restart();
  EXPECT_EQ(env.state().corpus_count(), 40u);
  EXPECT_EQ(env.ok(handle_corpus_download)["status"], "already_loaded");
  EXPECT_EQ(env.ok(handle_corpus_download_status), (Json{{"corpus_count", 40},
                                                         {"message", "40 entries in corpus"},
                                                         {"progress_pct", 100.0},
                                                         {"status", "completed"}}));
}

// While an extraction waits for the corpus slot (held here), a second call answers
// "already_running", and other requests, searches included, are answered: the extraction runs
// on the blocking pool, not on the event loop.
TEST(CorpusDownload, RunsOffTheEventLoop) {
  CorpusEnv env(gzip_member(numbered_corpus_text(30)));
  env.start();
  env.ok(handle_index_add, {{"docs", {{{"id", "d1"}, {"text", "red apple"}}}}});
  {
    // Held until the end of this block. finish_job has to stay outside it, since the extraction
    // cannot finish while the slot is taken.
    auto held = env.state().corpus_slot();
    EXPECT_EQ(env.ok(handle_corpus_download)["status"], "started");
    // At 60 the data is unpacked and the job is about to insert, which fixes the message compared
    // next.
    ASSERT_TRUE(corpus_test::run_until(
        [&] { return env.state().job("corpus.download")->progress_pct == 60.0f; }));
    EXPECT_EQ(env.ok(handle_corpus_download),
              (Json{{"message", "Inserting 30 Q&A pairs into corpus..."},
                    {"status", "already_running"}}));
    auto hits = env.ok(handle_search, {{"query", "red apple"}, {"rerank", false}});
    ASSERT_EQ(hits["hits"].size(), 1u);
    EXPECT_EQ(env.ok(handle_info)["corpus_count"], 0);  // does not wait for the slot
    EXPECT_EQ(env.ok(handle_corpus_download_status)["status"], "running");
  }
  EXPECT_EQ(env.finish_job("corpus.download").status, "completed");
  EXPECT_EQ(env.state().corpus_count(), 30u);
}

TEST(CorpusDownload, DamagedDataFailsTheJobAndLeavesTheStoreEmpty) {
  // Large enough that the half cut off below and bytes 30 to 59 fall into the compressed data,
  // past the fixed 10-byte gzip header.
  const auto good = gzip_member(numbered_corpus_text(3000));
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto corrupted = good;
  // XOR with a nonzero value changes every byte in the range, whatever it held.
  for (std::size_t i = 30; i < 60; ++i) corrupted[i] ^= 0xA5;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> gzip;
    std::string message;
  };
  // Each message is compared as a prefix, because the "corrupted" one goes on with a detail after
  // the colon. In the third case 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot complete.
  // An empty vector stands for a program without a dataset.
  const Case cases[] = {
      {"truncated", truncated, "Failed to read line: unexpected end of gzip data"},
      {"corrupted", corrupted, "Failed to read line: invalid gzip data: "},
      {"not UTF-8", gzip_member("Q\0\xC3\x28\n"s),
       "Failed to read line: stream did not contain valid UTF-8"},
      {"built without data", {}, "No TriviaQA data is built into this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case has its own directory, so no store or job record carries
    // over from the case before.
    CorpusEnv env(c.gzip);
    env.start();
    auto job = env.download();
    EXPECT_EQ(job.status, "failed");
    EXPECT_THAT(job.message, StartsWith(c.message));
    // Pairs unpacked before the damage was met must not stay: a partly filled corpus would make
    // the next download answer "already_loaded".
    EXPECT_EQ(env.ok(handle_corpus_stats)["count"], 0);
    EXPECT_EQ(env.ok(handle_corpus_download_status)["status"], "failed");
    // A new call starts a new job (the failed record is replaced).
    EXPECT_EQ(env.ok(handle_corpus_download)["status"], "started");
    // The data is unchanged, so the second job fails too, which shows that it really ran again.
    EXPECT_EQ(env.finish_job("corpus.download").status, "failed");
  }
}

TEST(CorpusStore, GarbageFileAtStartIsSetAsideForAnEmptyStore) {
  CorpusEnv env(gzip_member(numbered_corpus_text(5)));
  // The directory is made here because the file has to be in place before start() opens the store.
  std::filesystem::create_directories(env.data_dir());
  // The temporary stream is closed at the end of this statement, so all 20000 bytes are written
  // before start() reads them.
  std::ofstream(env.corpus_path(), std::ios::binary) << std::string(20000, '\x7f');
  env.start();
  // The unreadable file is kept under a new name and not deleted, and the download below fills the
  // store that replaced it.
  EXPECT_TRUE(std::filesystem::exists(env.data_dir() / "corpus.tstore.bak"));
  EXPECT_EQ(env.ok(handle_corpus_stats)["count"], 0);
  EXPECT_EQ(env.download().status, "completed");
  EXPECT_EQ(env.state().corpus_count(), 5u);
}

}  // namespace
}  // namespace zorv::embedder::api
