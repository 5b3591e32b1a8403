/*
 * Holds the service's shared state: the corpus store, namespaces, embedding cache, daemon client,
 * job table and two thread pools. Coroutines hand cache writes and model changes to the bulk pool
 * and wait for them there. The corpus is reached through a CorpusAccess built with a lock on its
 * mutex, while the model name and the job table have mutexes of their own. A newly reported daemon
 * model passes through note_daemon_model, which also makes the cache adopt it.
 */
#include "embedder/state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/json/json_util.h"
#include "base/log.h"
#include "embedder/blocking.h"
#include "embedder/embed_batch.h"

namespace zorv::embedder {

nlohmann::json JobProgress::to_json() const {
  nlohmann::json out{
      {"status", status}, {"progress_pct", json::f32(progress_pct)}, {"message", message}};
  // A job without an id still writes "job_id": null, whereas "result" is left out entirely until
  // there is one.
  out["job_id"] = job_id ? nlohmann::json(*job_id) : nlohmann::json();
  if (result) out["result"] = *result;
  return out;
}

AppState::AppState(AppStateOptions options)
    : corpus_db_path_(std::move(options.corpus_db_path)),
      namespaces_(std::move(options.namespaces)),
      cache_(std::move(options.cache)),
      proc_(options.proc ? std::move(options.proc) : ProcClient::standalone()),
      oplog_(std::make_shared<OperationLogger>(
          [proc = proc_](std::string source, std::string content, std::vector<std::string> tags) {
            // The callback owns a copy of proc_, so proc_ has to be initialised before oplog_.
            proc->log(std::move(source), std::move(content), std::move(tags));
          })),
      blocking_(std::make_unique<boost::asio::thread_pool>(options.blocking_threads)),
      bulk_(std::make_unique<boost::asio::thread_pool>(options.bulk_threads)),
      corpus_data_(options.corpus_data) {
  static auto log = log::get("zorv::embedder::state");
  // Without a store the slot stays empty and `corpus` tries again later.
  if (auto opened = storage::CorpusStorage::open(corpus_db_path_)) {
    corpus_.emplace(std::move(*opened));
    // Publishes the initial count to corpus_count_; the temporary access gives up its lock at the
    // end of the statement.
    corpus_slot().count();
    log->info("Opened corpus database at {}", corpus_db_path_);
  }
  if (cache_) log->info("Embedding cache: {} cached vectors", cache_->count());
}

AppState::~AppState() {
  // Both pools are told to stop before either is joined, so neither starts more queued work while
  // the other is being waited for. The joins let running tasks finish while the members they use
  // still exist.
  bulk_->stop();
  blocking_->stop();
  bulk_->join();
  blocking_->join();
}

AppState& AppState::with_embedderd_client(std::shared_ptr<EmbedderdClient> client) {
  embedderd_ = std::move(client);
  return *this;
}

void CorpusAccess::emplace(storage::CorpusStorage storage) {
  slot_->emplace(std::move(storage));
}

std::uint64_t CorpusAccess::count() {
  std::uint64_t n = 0;
  if (slot_->has_value()) {
    auto counted = (*slot_)->count();
    // A failed count is published as 0, the same as an empty slot.
    n = counted ? *counted : 0;
  }
  count_->store(n, std::memory_order_release);
  return n;
}

std::expected<CorpusAccess, RpcError> AppState::corpus() {
  // The lock taken here covers the check, the opening and the emplace, so two callers cannot both
  // open the store. It then travels out with the returned access, and other callers wait until
  // that is gone.
  CorpusAccess access = corpus_slot();
  if (!access.has_value()) {
    auto opened = storage::CorpusStorage::open(corpus_db_path_);
    if (!opened) {
      return std::unexpected(
          RpcError::failed("Failed to open corpus storage: " + opened.error().chain()));
    }
    access.emplace(std::move(*opened));
    access.count();
  }
  return access;
}

CorpusAccess AppState::corpus_slot() {
  return CorpusAccess(std::unique_lock(corpus_mu_), &corpus_, &corpus_count_);
}

StateInfo AppState::info() const {
  StateInfo info;
  info.corpus_count = corpus_count();
  // Without a namespace store the two totals keep the defaults of StateInfo.
  if (namespaces_) {
    info.total_doc_count = namespaces_->total_doc_count();
    info.namespace_count = namespaces_->namespace_count();
  }
  return info;
}

boost::asio::awaitable<std::expected<Vectors, RpcError>> AppState::embed_cached(
    const std::vector<std::string>& texts, protocol::QualityLevel quality) {
  auto batch = co_await embed_batch(*this, texts, quality);
  if (!batch) co_return std::unexpected(batch.error());
  // cache_ is used here without a null check, so to_cache must be empty when there is no cache.
  // The lambda may capture by reference because this coroutine's frame stays suspended until the
  // bulk task is done.
  if (!batch->to_cache.empty()) {
    co_await run_bulk(*this, [&] { cache_->put_batch(quality, batch->to_cache, batch->model); });
  }
  co_return std::move(batch->vectors);
}

std::string AppState::daemon_model() const {
  MutexLock lock(model_mu_);
  return daemon_model_;
}

boost::asio::awaitable<void> AppState::note_daemon_model(std::string model) {
  if (model.empty()) co_return;
  std::string previous;
  {
    // The scope ends the lock before the first co_await, since a coroutine may resume on another
    // thread and a mutex must be released by the thread that took it. Comparing and exchanging
    // under one lock lets just one of several concurrent calls with the same new name go on.
    MutexLock lock(model_mu_);
    if (daemon_model_ == model) co_return;
    previous = std::exchange(daemon_model_, model);
  }
  static auto log = log::get("zorv::embedder::state");
  if (!previous.empty()) {
    log->warn("zorv_embedderd now runs model '{}' instead of '{}'", model, previous);
  }
  if (!cache_) co_return;
  auto adopted = co_await run_bulk(*this, [&] { return cache_->adopt_model(model); });
  if (!adopted) {
    log->warn("Embedding cache: failed to record model '{}': {}", model, adopted.error().chain());
  } else if (adopted->changed && (!adopted->previous.empty() || adopted->removed > 0)) {
    log->warn(
        "Embedding cache held vectors of model '{}'; zorv_embedderd runs '{}': removed {} "
        "cached vectors",
        adopted->previous.empty() ? "unknown" : adopted->previous, model, adopted->removed);
  }
}

boost::asio::awaitable<void> AppState::refresh_daemon_model_if_unsure() {
  if (!model_unsure_.load(std::memory_order_relaxed) || !embedderd_) co_return;
  auto health = co_await embedderd_->health_model(std::chrono::seconds(3));
  if (!health) co_return;  // still away: the embedding call will say so
  // Cleared only after an answer, so a failed check leaves the flag set and the next call asks
  // again.
  model_unsure_.store(false, std::memory_order_relaxed);
  co_await note_daemon_model(health->id);
}

boost::asio::awaitable<void> AppState::watch_daemon_model(std::weak_ptr<AppState> state,
                                                          std::chrono::seconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    // as_tuple delivers the error as a value instead of throwing, so a cancelled timer ends the
    // loop quietly.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    // Locked after the wait and released at the end of each round, so the watcher does not keep
    // the state alive while it sleeps. Once the state is gone, the loop ends at its next wake-up.
    auto alive = state.lock();
    if (!alive || !alive->embedderd_) co_return;
    if (auto health = co_await alive->embedderd_->health_model(std::chrono::seconds(3))) {
      co_await alive->note_daemon_model(health->id);
    }
  }
}

std::string AppState::model_warning(const storage::Collection& collection) const {
  const std::string daemon = daemon_model();
  const std::string own = collection.model();
  // An empty string means there is nothing to warn about: either model is unknown, both are the
  // same, or the collection holds no vectors that could mismatch.
  if (daemon.empty() || own.empty() || daemon == own || collection.count() == 0) return {};
  return "Namespace '" + collection.name() + "' holds vectors of model '" + own +
         "', but zorv_embedderd now runs '" + daemon +
         "': the query's vector and the stored ones come from different models, so scores are "
         "not comparable until its texts are embedded again (\"namespace.reembed\")";
}

boost::asio::awaitable<std::expected<std::vector<RerankHit>, RpcError>> AppState::rerank_via(
    std::string_view query, const std::vector<RerankDoc>& docs,
    std::optional<std::uint32_t> top_k) {
  // Empty input is answered without the daemon; for anything else embedderd_ must be set. The
  // query and docs are held by reference, so the caller has to keep them alive until the result
  // arrives.
  if (docs.empty()) co_return std::vector<RerankHit>{};
  auto hits = co_await embedderd_->rerank(query, docs, top_k);
  if (!hits)
    co_return std::unexpected(RpcError::failed("embedderd rerank failed: " + hits.error().chain()));
  co_return std::move(*hits);
}

std::vector<std::pair<std::string, std::string>> AppState::get_doc_texts(
    std::string_view ns, const std::vector<std::string>& ids) const {
  if (!namespaces_) return {};
  auto collection = namespaces_->find(ns);
  // An unknown namespace gives an empty list, just as a missing namespace store does, and not an
  // error.
  if (!collection) return {};
  return collection->texts(ids);
}

std::optional<JobProgress> AppState::job(const std::string& key) const {
  ReaderLock lock(jobs_mu_);
  // Returns a copy made under the lock, so later updates to the entry do not reach the caller.
  if (auto it = jobs_.find(key); it != jobs_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, JobProgress> AppState::jobs() const {
  ReaderLock lock(jobs_mu_);
  return jobs_;
}

void AppState::set_job(const std::string& key, JobProgress progress) {
  WriterLock lock(jobs_mu_);
  jobs_[key] = std::move(progress);
}

void AppState::update_job(const std::string& key, const std::function<void(JobProgress&)>& change) {
  WriterLock lock(jobs_mu_);
  // The change runs under the write lock, so it should be short and must not call the job methods,
  // which take the same mutex. An unknown key is ignored, and no entry is created.
  if (auto it = jobs_.find(key); it != jobs_.end()) change(it->second);
}

std::optional<JobProgress> AppState::cancel_running_job(const std::string& key) {
  WriterLock lock(jobs_mu_);
  auto it = jobs_.find(key);
  // Check and change share one write lock, so a job that has just finished is not overwritten as
  // cancelled.
  if (it == jobs_.end() || it->second.status != "running") return std::nullopt;
  // Copied before the edit, so the caller gets the entry as it was, with status "running". Only
  // the table entry changes here; this call does not itself stop the work.
  JobProgress was = it->second;
  it->second.status = "cancelled";
  it->second.message = "Cancelled by user";
  return was;
}

}  // namespace zorv::embedder
