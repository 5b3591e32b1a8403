#pragma once
// Helpers shared by the methods that start background jobs (the corpus download and loads, the
// re-embedding of a namespace): the records that the jobs write into the job table, their tasks,
// and the corpus jobs' reports to the process manager.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "embedder/state.h"

namespace zorv::embedder::api {

inline constexpr const char* kCorpusDownloadJob = "corpus.download";

// A job's progress step: keeps the status (a job marked "cancelled" stays so while it runs on).
inline void job_progress(AppState& state, const std::string& key, float pct, std::string message) {
  state.update_job(key, [&](JobProgress& job) {
    job.progress_pct = pct;
    job.message = std::move(message);
  });
}

// A job's end: "completed" with 100 %, or "failed" with the progress it had.
inline void job_completed(AppState& state, const std::string& key, std::string message) {
  state.update_job(key, [&](JobProgress& job) {
    job.status = "completed";
    job.progress_pct = 100;
    job.message = std::move(message);
  });
}
inline void job_failed(AppState& state, const std::string& key, std::string message) {
  state.update_job(key, [&](JobProgress& job) {
    job.status = "failed";
    job.message = std::move(message);
  });
}

// One line to the process manager under `source`, tagged "zorv_embedder" and "corpus".
void report_corpus(AppState& state, std::string source, std::string content);

// Starts a background job's task detached on `executor`, independent of the request that started
// it.
void spawn_job_task(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> task);
// Background job tasks started and not yet finished, in the whole process (tests wait for 0 before
// they drop the state the tasks work on).
std::size_t job_tasks_running();

// Seconds since `start` on the monotonic clock.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zorv::embedder::api
