// "corpus.stats" and "corpus.download": the corpus store's figures, and unpacking the dataset
// built into the program into the corpus store as a background job.
//
// The extraction runs on the blocking pool: decompression, parsing and the insert transaction
// never occupy an event-loop thread.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "embedder/api/background_jobs.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/storage/corpus_gzip.h"

namespace zorv::embedder::api {
namespace {

constexpr const char* kDownloadSource = "zorv_embedder.corpus.download";
constexpr double kBytesPerMb = 1048576.0;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = zorv::log::get("zorv::embedder::corpus");
  return log;
}

std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Unpacks the dataset into the corpus store, reporting each step in the job record. Returns the
// number of pairs the store holds afterwards, or the failure text the job record got.
Result<std::uint64_t> extract_corpus(AppState& state) {
  const std::string key = kCorpusDownloadJob;
  const auto started = std::chrono::steady_clock::now();
  const auto data = state.corpus_data();
  auto failed = [&](std::string message) -> Result<std::uint64_t> {
    job_failed(state, key, message);
    return fail(std::move(message));
  };
  if (data.empty()) {
    return failed(
        "No TriviaQA data is built into this program: it was built without the file that "
        "ZORV_TRIVIAQA_FILE names");
  }
  logger()->info("Extracting bundled TriviaQA data ({:.2f} MB)...",
                 static_cast<double>(data.size()) / kBytesPerMb);
  job_progress(state, key, 20, "Decompressing TriviaQA data...");

  auto pairs = storage::read_gzip_pairs(data);
  if (!pairs) return failed("Failed to read line: " + pairs.error().chain());
  const std::uint64_t n = pairs->size();
  logger()->info("Extracted {} Q&A pairs from TriviaQA", n);
  job_progress(state, key, 60, "Inserting " + std::to_string(n) + " Q&A pairs into corpus...");

  // Held through counting and the insert transaction; the job table lock is taken inside it.
  auto access = state.corpus();
  if (!access) return failed(access.error().message);
  if (const std::uint64_t c = access->count(); c > 0) {
    job_completed(state, key, "Already loaded " + std::to_string(c) + " entries");
    return c;
  }
  auto inserted = (*access)->insert_pairs(*pairs);
  if (!inserted) return failed("Failed to insert: " + inserted.error().chain());
  access->count();  // what corpus_count reports from now on

  const double t = seconds_since(started);
  logger()->info("Loaded {} Q&A pairs in {:.1f}s", n, t);
  job_completed(state, key, fmt::format("Loaded {} Q&A pairs into corpus in {:.1f}s", n, t));
  return n;
}

// The background task of "corpus.download".
boost::asio::awaitable<void> download_task(AppState& state) {
  report_corpus(state, kDownloadSource, "Starting corpus extraction");
  struct Outcome {
    Result<std::uint64_t> result;
    std::string task_error;  // set when the worker itself failed
  };
  auto outcome = co_await run_bulk(state, [&state]() -> Outcome {
    try {
      return {extract_corpus(state), {}};
    } catch (const std::exception& e) {
      // Out of memory and the like: the job must not stay "running" for ever.
      job_failed(state, kCorpusDownloadJob, std::string("Corpus download task error: ") + e.what());
      return {std::uint64_t{0}, e.what()};
    }
  });
  if (!outcome.task_error.empty()) {
    report_corpus(state, kDownloadSource, "Corpus download task error: " + outcome.task_error);
  } else if (outcome.result) {
    report_corpus(state, kDownloadSource,
                  "Corpus download completed: " + std::to_string(*outcome.result) + " entries");
  } else {
    report_corpus(state, kDownloadSource,
                  "Corpus download failed: " + outcome.result.error().message());
  }
}

}  // namespace

namespace {
std::atomic<std::size_t> g_job_tasks{0};
}  // namespace

void spawn_job_task(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> task) {
  g_job_tasks.fetch_add(1);
  boost::asio::co_spawn(executor, std::move(task),
                        [](const std::exception_ptr&) { g_job_tasks.fetch_sub(1); });
}

std::size_t job_tasks_running() {
  return g_job_tasks.load();
}

void report_corpus(AppState& state, std::string source, std::string content) {
  // The client sends the line in the background; failures are its own to log.
  state.proc().log(std::move(source), std::move(content), {"zorv_embedder", "corpus"});
}

boost::asio::awaitable<RpcResult> handle_corpus_stats(AppState& state, const Json&) {
  auto counted = co_await run_blocking(state, [&state]() -> std::expected<std::uint64_t, RpcError> {
    auto access = state.corpus();
    if (!access) return std::unexpected(access.error());
    return access->count();
  });
  if (!counted) co_return std::unexpected(counted.error());
  const std::uint64_t size = file_size_or_zero(state.corpus_db_path());
  co_return Json{{"count", *counted},
                 {"db_path", state.corpus_db_path()},
                 {"size_bytes", size},
                 {"size_mb", static_cast<double>(size) / kBytesPerMb}};
}

boost::asio::awaitable<RpcResult> handle_corpus_download(AppState& state, const Json&) {
  // The count that the last corpus operation left: no waiting for the slot, which a running
  // extraction holds.
  if (const std::uint64_t count = state.corpus_count(); count > 0) {
    co_return Json{
        {"count", count}, {"db_path", state.corpus_db_path()}, {"status", "already_loaded"}};
  }
  if (auto job = state.job(kCorpusDownloadJob); job && job->status == "running") {
    co_return Json{{"message", job->message}, {"status", "already_running"}};
  }
  state.set_job(kCorpusDownloadJob,
                JobProgress{"running", 0, "Starting corpus download...", {}, {}});
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_job_task(executor, download_task(state));
  co_return Json{{"message", "Corpus download started in background"}, {"status", "started"}};
}

}  // namespace zorv::embedder::api
