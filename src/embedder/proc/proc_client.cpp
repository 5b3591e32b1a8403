/*
 * Talks to the process manager over a Unix socket, one remote call at a time. The shared Impl
 * carries the client, the lock and the log queue, and running coroutines hold their own reference
 * to it. Log lines pass through the queue to a single forwarding task, while job queries compete
 * for the same lock directly. A null client marks standalone mode, where the lock is null as well,
 * so the operations test the client before they touch the lock.
 */
#include "embedder/proc/proc_client.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "base/log.h"
#include "base/mutex.h"
#include "embedder/proc/async_lock.h"
#include "proc_sdk/client.h"

namespace zorv::embedder {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol;
using openrpc::OpenRpcError;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  // Looked up on first use; the initialisation of a local static is thread-safe.
  static auto log = log::get("zorv::embedder::proc_client");
  return log;
}

}  // namespace

struct ProcClient::Impl {
  ProcClientOptions options;
  std::shared_ptr<proc_sdk::ZorvProcRPCAPIClient> client;  // null: standalone
  std::unique_ptr<AsyncLock> lock;                         // with a client
  asio::any_io_executor executor;
  // Atomic because log raises it after giving up queue_mu.
  std::atomic<std::size_t> dropped{0};

  // Log lines not yet handed to the process manager, oldest first. One forwarding task at a time
  // drains it (`draining`), so a line costs its caller a lock and a push, and the forwarding
  // thread is woken only when it has nothing to do.
  Mutex queue_mu;
  std::deque<proc_sdk::LogsInsertInput> queue GUARDED_BY(queue_mu);
  bool draining GUARDED_BY(queue_mu) = false;

  // Waits for the lock on behalf of a job query; an error once the deadline passed.
  asio::awaitable<std::expected<void, OpenRpcError>> query_turn(openrpc::Deadline deadline) {
    // On success the lock belongs to the caller, who must see to its release; on an error nothing
    // is held.
    auto outcome = co_await lock->acquire(deadline);
    if (outcome == AsyncLock::Outcome::Acquired) co_return std::expected<void, OpenRpcError>{};
    co_return std::unexpected(OpenRpcError::transport(
        "no answer within " + std::to_string(options.query_timeout.count()) +
        " ms: earlier calls to the process manager are still waiting"));
  }

  openrpc::Deadline query_deadline() const {
    // Computed once per query and used for both steps: with 5000 ms, a query that waits 3000 ms
    // for its turn has 2000 ms left for the answer.
    return std::chrono::steady_clock::now() + options.query_timeout;
  }
};

namespace {

// Sends the queued log lines one by one until the queue is empty. Each line takes its turn at the
// lock like any other remote call, so job queries are never shut out by a long queue.
asio::awaitable<void> drain_logs(std::shared_ptr<ProcClient::Impl> impl) {
  for (;;) {
    proc_sdk::LogsInsertInput input;
    {
      // The inner scope gives up queue_mu before the co_await below; a mutex must not stay held
      // while the coroutine is suspended and may resume on another thread.
      MutexLock lock(impl->queue_mu);
      // The empty check and the reset share one critical section. Otherwise a line pushed in
      // between would still see `draining` set, start no task and sit in the queue until a later
      // line came.
      if (impl->queue.empty()) {
        impl->draining = false;
        co_return;
      }
      // From here the line no longer counts against the bound, so a stalled manager can hold up
      // this one plus max_waiting_logs in the queue.
      input = std::move(impl->queue.front());
      impl->queue.pop_front();
    }
    // Without a deadline a waiter always gets the lock in the end.
    if (co_await impl->lock->acquire() != AsyncLock::Outcome::Acquired) continue;
    // Scoped to one pass of the loop, so the lock is released after each line and a query that
    // queued meanwhile goes before the next line.
    AsyncLockHeld held(*impl->lock);
    auto sent = co_await impl->client->logs_insert(input);
    // A line that fails is not queued again; the loop goes on with the next one.
    if (!sent) logger()->debug("Failed to insert zorv_proc log: {}", sent.error().text());
  }
}

}  // namespace

ProcClient::ProcClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcClient::~ProcClient() = default;

std::shared_ptr<ProcClient> ProcClient::standalone() {
  // The constructor is private, so make_shared cannot reach it. A default Impl has a null client,
  // which is what makes it standalone.
  return std::shared_ptr<ProcClient>(new ProcClient(std::make_shared<Impl>()));
}

asio::awaitable<std::shared_ptr<ProcClient>> ProcClient::connect(const std::string& path,
                                                                 const asio::any_io_executor& ex,
                                                                 ProcClientOptions options) {
  const std::string socket_path = path;
  const asio::any_io_executor executor = ex;
  std::string failure;
  try {
    unix_socket::socket probe(executor);
    // Failure arrives in two ways: a missing or refusing socket sets ec, while a path too long for
    // a socket address throws when the endpoint is built.
    auto [ec] = co_await probe.async_connect(unix_socket::endpoint(socket_path),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) failure = ec.message();
    boost::system::error_code ignored;
    // The overload with an error code does not throw, so a failed close cannot turn a good probe
    // into a failure.
    probe.close(ignored);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    auto error = OpenRpcError::connection("Failed to connect to " + socket_path + ": " + failure);
    logger()->debug("zorv_proc not available at {}: {} — running standalone", socket_path,
                    error.text());
    co_return standalone();
  }

  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->client = std::make_shared<proc_sdk::ZorvProcRPCAPIClient>(socket_path);
  impl->lock = std::make_unique<AsyncLock>(executor);
  impl->executor = executor;
  logger()->debug("Connected to zorv_proc at {}", socket_path);
  co_return std::shared_ptr<ProcClient>(new ProcClient(std::move(impl)));
}

bool ProcClient::connected() const {
  return impl_->client != nullptr;
}

void ProcClient::log(std::string source, std::string content, std::vector<std::string> tags) {
  // Nothing drains the queue in standalone mode, so the line must not enter it.
  if (!impl_->client) return;
  proc_sdk::LogsInsertInput input;
  input.src = std::move(source);
  input.content = std::move(content);
  input.context_name = "core";
  input.tags = std::move(tags);
  // Both results are noted under the mutex and acted on after it, so neither logging nor co_spawn
  // runs with queue_mu held.
  bool start = false;
  std::optional<std::string> dropped_src;
  {
    MutexLock lock(impl_->queue_mu);
    // With a bound of 0 the empty queue still takes one line, so 0 acts like 1; without the second
    // test front() would be called on an empty queue.
    if (impl_->queue.size() >= impl_->options.max_waiting_logs && !impl_->queue.empty()) {
      dropped_src = std::move(impl_->queue.front().src);
      impl_->queue.pop_front();
    }
    impl_->queue.push_back(std::move(input));
    // The exchange returns the old flag: the first line gets false and starts the task, and later
    // lines get true until the task finds the queue empty.
    start = !std::exchange(impl_->draining, true);
  }
  if (dropped_src) {
    impl_->dropped.fetch_add(1);
    logger()->debug(
        "Dropped zorv_proc log line of {}: more than {} lines wait for the process manager",
        *dropped_src, impl_->options.max_waiting_logs);
  }
  if (start) {
    // The task owns a reference to the Impl, so queued lines can still be sent after the
    // ProcClient is gone.
    asio::co_spawn(impl_->executor, drain_logs(impl_), [impl = impl_](std::exception_ptr e) {
      if (!e) return;
      // The forwarding task failed (out of memory, say): the next line starts a new one.
      MutexLock lock(impl->queue_mu);
      impl->draining = false;
    });
  }
}

asio::awaitable<std::vector<nlohmann::json>> ProcClient::list_jobs(std::string_view tag) {
  std::vector<nlohmann::json> out;
  proc_sdk::JobListInput input{proc_sdk::JobFilter{}};
  // An awaitable does not run until it is awaited or spawned, so the text behind `tag` must live
  // until then; from here on the coroutine has its own copy.
  input.filter->tag = std::string(tag);
  auto impl = impl_;
  if (!impl->client) co_return out;
  auto deadline = impl->query_deadline();
  auto turn = co_await impl->query_turn(deadline);
  if (!turn) {
    logger()->debug("Failed to list zorv_proc jobs: {}", turn.error().text());
    co_return out;
  }
  // Created only after the turn was granted, because its destructor releases unconditionally. It
  // is declared after impl and so destroyed first, while the lock still exists.
  AsyncLockHeld held(*impl->lock);
  auto listed = co_await impl->client->job_list(input, deadline);
  if (!listed) {
    logger()->debug("Failed to list zorv_proc jobs: {}", listed.error().text());
    co_return out;
  }
  // An answer without a job list counts as an empty one.
  if (listed->jobs) {
    out.reserve(listed->jobs->size());
    for (const auto& job : *listed->jobs) out.push_back(job.to_json());
  }
  co_return out;
}

asio::awaitable<std::optional<proc_sdk::JobStatusOutput>> ProcClient::job_status(std::int64_t id) {
  auto impl = impl_;
  if (!impl->client) co_return std::nullopt;
  // The steps follow list_jobs: client check, one deadline, turn, guard, call.
  auto deadline = impl->query_deadline();
  auto turn = co_await impl->query_turn(deadline);
  if (!turn) {
    logger()->debug("Failed to get zorv_proc job status {}: {}", id, turn.error().text());
    co_return std::nullopt;
  }
  AsyncLockHeld held(*impl->lock);
  const proc_sdk::JobStatusInput input{id};
  auto status = co_await impl->client->job_status(input, deadline);
  if (!status) {
    logger()->debug("Failed to get zorv_proc job status {}: {}", id, status.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*status);
}

asio::awaitable<bool> ProcClient::cancel_job(std::int64_t id) {
  auto impl = impl_;
  if (!impl->client) co_return false;
  auto deadline = impl->query_deadline();
  auto turn = co_await impl->query_turn(deadline);
  if (!turn) {
    // Logged as a warning, where the queries that only read use debug level.
    logger()->warn("Failed to cancel zorv_proc job {}: {}", id, turn.error().text());
    co_return false;
  }
  AsyncLockHeld held(*impl->lock);
  const proc_sdk::JobCancelInput input{id};
  auto cancelled = co_await impl->client->job_cancel(input, deadline);
  if (!cancelled) {
    logger()->warn("Failed to cancel zorv_proc job {}: {}", id, cancelled.error().text());
    co_return false;
  }
  // False covers a refusal as well as a missing answer, so it does not prove that the job is still
  // running.
  co_return cancelled->ok;
}

std::size_t ProcClient::dropped_logs() const {
  return impl_->dropped.load();
}

std::size_t ProcClient::waiting_logs() const {
  // A snapshot that leaves out the line the forwarding task has already taken.
  MutexLock lock(impl_->queue_mu);
  return impl_->queue.size();
}

}  // namespace zorv::embedder
