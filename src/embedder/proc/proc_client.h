#pragma once
// The service's client of the process manager: log lines and job queries. The process manager is
// optional; whether a client exists is decided once at start-up by a probe of its socket, and
// without one every operation quietly does nothing or reports "not found".
//
// Every remote call holds one asynchronous lock for its whole duration, so calls to the process
// manager never overlap; no thread ever blocks on that lock. Log lines are sent by a background
// task: `log` queues the line and returns at once, and never fails; one task at a time drains the
// queue, so queuing a line wakes no thread unless the task is idle. Since the transport has no
// time-out, a manager that accepts connections and never answers would stall that task, so the
// number of lines waiting is bounded; past the bound the oldest waiting line is dropped (logged at
// debug level). Job queries wait at most `query_timeout` for their turn and their
// answer, and then report what they report without a process manager.
//
// Thread safety: every member function may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc_sdk/records.h"

namespace zorv::embedder {

struct ProcClientOptions {
  // Log lines that may wait for the lock at once; beyond it the oldest waiting line is dropped.
  std::size_t max_waiting_logs = 1024;
  // How long a job query waits for its turn and its answer before it gives up.
  std::chrono::milliseconds query_timeout{5000};
};

class ProcClient {
 public:
  // A client without a process manager: logs go nowhere, queries report nothing.
  static std::shared_ptr<ProcClient> standalone();

  // Probes the socket at `socket_path` with one connection that is closed at once. When it
  // answers, the client talks to it (request target "/rpc"); otherwise it runs standalone.
  // Forwarding tasks run on `executor`. Logs the outcome at debug level. The arguments must
  // outlive the call.
  static boost::asio::awaitable<std::shared_ptr<ProcClient>> connect(
      const std::string& socket_path, const boost::asio::any_io_executor& executor,
      ProcClientOptions options = {});

  ~ProcClient();
  ProcClient(const ProcClient&) = delete;
  ProcClient& operator=(const ProcClient&) = delete;

  // True when a process manager answered at start-up.
  bool connected() const;

  // Sends one log line ("logs.insert" with context "core") in the background and returns at
  // once. Failures are logged at debug level; the caller never learns the outcome.
  void log(std::string source, std::string content, std::vector<std::string> tags);

  // The process manager's jobs with `tag`, each as an object of its present members, in the
  // order received; empty on any failure.
  boost::asio::awaitable<std::vector<nlohmann::json>> list_jobs(std::string_view tag);
  // The status record of job `id`; absent on any failure.
  boost::asio::awaitable<std::optional<proc_sdk::JobStatusOutput>> job_status(std::int64_t id);
  // Asks the process manager to cancel job `id`; its "ok", or false on any failure.
  boost::asio::awaitable<bool> cancel_job(std::int64_t id);

  // Log lines waiting for the lock now, and log lines dropped so far (for tests and diagnostics).
  std::size_t waiting_logs() const;
  std::size_t dropped_logs() const;

  struct Impl;

 private:
  explicit ProcClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::embedder
