#pragma once
// The application state shared by every request handler: the shared components, each guarded by
// its own lock, the table in which background jobs report their progress, the embedding pipeline
// through the cache and the daemon, and reranking through the daemon.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "embedder/daemon_client/embedderd_client.h"
#include "embedder/operation_log.h"
#include "embedder/proc/proc_client.h"
#include "embedder/rpc.h"
#include "embedder/storage/corpus_data.h"
#include "embedder/storage/corpus_storage.h"
#include "embedder/storage/embedding_cache.h"
#include "embedder/storage/namespace_manager.h"
#include "protocol/quality.h"

namespace zorv::embedder {

struct JobProgress {
  std::string status;  // "running", "completed", "failed" or "cancelled"
  float progress_pct = 0;
  std::string message;
  std::optional<std::int64_t> job_id;  // the process manager's id of the same job, if any
  std::optional<nlohmann::json> result =
      std::nullopt;  // what a finished job made, for jobs that report it

  nlohmann::json to_json() const;
};

struct StateInfo {
  std::string models = "remote(embedderd)";
  std::uint64_t total_doc_count = 0;
  std::uint64_t namespace_count = 0;
  std::uint64_t corpus_count = 0;
  bool reranker_available = true;
};

struct AppStateOptions {
  std::shared_ptr<storage::NamespaceManager> namespaces;
  std::string corpus_db_path;
  std::shared_ptr<storage::EmbeddingCache> cache;
  std::shared_ptr<ProcClient> proc;  // the process manager; a standalone client when empty
  std::size_t blocking_threads = 2;  // pool for short blocking work (reads, scans)
  std::size_t bulk_threads = 2;      // pool for bulk work (large writes, decoding large answers)
  // The gzip member that "corpus.download" unpacks: the one built into the program, or a
  // test's own.
  std::span<const std::uint8_t> corpus_data = storage::bundled_triviaqa();
};

using Vectors = std::vector<std::vector<float>>;

// Exclusive access to the corpus slot: the optional open corpus store, locked for as long as the
// access lives. Corpus operations hold one for their whole run, so they are serialised.
class CorpusAccess {
 public:
  CorpusAccess(std::unique_lock<Mutex> lock, std::optional<storage::CorpusStorage>* slot,
               std::atomic<std::uint64_t>* count)
      : lock_(std::move(lock)), slot_(slot), count_(count) {}

  bool has_value() const { return slot_->has_value(); }
  storage::CorpusStorage& operator*() { return **slot_; }
  storage::CorpusStorage* operator->() { return &**slot_; }
  // Places a newly opened store into the empty slot.
  void emplace(storage::CorpusStorage storage);
  // The store's pair count, 0 without a store or when counting fails; also refreshes the count
  // that `AppState::corpus_count` reports.
  std::uint64_t count();

 private:
  std::unique_lock<Mutex> lock_;
  std::optional<storage::CorpusStorage>* slot_;
  std::atomic<std::uint64_t>* count_;
};

class AppState {
 public:
  explicit AppState(AppStateOptions options);
  ~AppState();

  // Attaches the daemon client; done once by start-up before the state is shared.
  AppState& with_embedderd_client(std::shared_ptr<EmbedderdClient> client);

  const std::string& corpus_db_path() const { return corpus_db_path_; }
  OperationLogger& oplog() { return *oplog_; }
  // The process manager's client (log lines and job queries); standalone without a manager.
  ProcClient& proc() { return *proc_; }
  EmbedderdClient& embedderd() { return *embedderd_; }
  storage::NamespaceManager& namespaces() { return *namespaces_; }
  const storage::NamespaceManager& namespaces() const { return *namespaces_; }
  storage::EmbeddingCache& cache() { return *cache_; }
  // Threads for the blocking work of answering a request: database reads, index scans, single
  // writes. Each task is short, so a request never waits long for a thread.
  boost::asio::thread_pool& blocking_pool() { return *blocking_; }
  // Threads for bulk work that may take tens of milliseconds: adding a batch, decoding a large
  // daemon answer, writing the cache, clearing, creating and deleting namespaces. Kept apart so
  // that searches never queue behind it; the two share the processor as the system schedules.
  boost::asio::thread_pool& bulk_pool() { return *bulk_; }

  StateInfo info() const;

  // The corpus slot, opening the store at the corpus path when the slot is empty; an opening
  // failure is -32000 "Failed to open corpus storage: <error>". Blocks on the slot's lock and on
  // file I/O: call it on the blocking pool.
  std::expected<CorpusAccess, RpcError> corpus();
  // The corpus slot as it is, without opening anything. Blocks like `corpus`.
  CorpusAccess corpus_slot();
  // Pairs in the open corpus store, as last counted under the slot's lock (0 when no store is
  // open). Never waits for the lock, so it is safe on event-loop threads while an extraction
  // holds the slot.
  std::uint64_t corpus_count() const { return corpus_count_.load(std::memory_order_acquire); }
  // The gzip member that "corpus.download" unpacks.
  std::span<const std::uint8_t> corpus_data() const { return corpus_data_; }

  // One vector per text, in input order: cache hits as stored, misses from one daemon call, new
  // vectors written back to the cache (only those of the level's length with finite components;
  // the others are returned as received). Errors are -32000 with the daemon's failure text. The
  // cache is read and written on the blocking pool.
  boost::asio::awaitable<std::expected<Vectors, RpcError>> embed_cached(
      const std::vector<std::string>& texts, protocol::QualityLevel quality);

  // The identity of the daemon's model as last seen: from its /health at start-up, then from
  // every "embed" answer that names it. Empty while the daemon has not said.
  std::string daemon_model() const EXCLUDES(model_mu_);
  // Takes `model` as the daemon's model. When it differs from the one known (a daemon restarted
  // with other weights), says so in the log and empties the embedding cache of the old model's
  // vectors (on the bulk pool). An empty `model` changes nothing.
  boost::asio::awaitable<void> note_daemon_model(std::string model) EXCLUDES(model_mu_);
  // After a failed daemon call the daemon may come back with another model: the next embedding
  // asks its /health first (`refresh_daemon_model`).
  void daemon_call_failed() { model_unsure_.store(true, std::memory_order_relaxed); }
  boost::asio::awaitable<void> refresh_daemon_model_if_unsure();
  // Asks the daemon's /health for its model every `period`, for as long as `state` lives, so
  // that a daemon restarted with other weights is noticed even while the cache answers every
  // text. Runs on the executor it is spawned on; a daemon that does not answer is asked again
  // at the next period.
  static boost::asio::awaitable<void> watch_daemon_model(std::weak_ptr<AppState> state,
                                                         std::chrono::seconds period);
  // The warning a search of `collection` carries when its vectors came from another model than
  // the daemon's; empty when they match or either model is unknown.
  std::string model_warning(const storage::Collection& collection) const;

  // The daemon's reranking of `docs` against `query`, exactly as it answered.
  boost::asio::awaitable<std::expected<std::vector<RerankHit>, RpcError>> rerank_via(
      std::string_view query, const std::vector<RerankDoc>& docs,
      std::optional<std::uint32_t> top_k);

  // (id, text) of each id whose text is stored in the namespace, in the order of `ids`; unknown
  // namespaces, missing ids and unreadable texts are skipped. Reads the database: call it on the
  // blocking pool.
  std::vector<std::pair<std::string, std::string>> get_doc_texts(
      std::string_view ns, const std::vector<std::string>& ids) const;

  // The job table: a plain table of progress records under job keys ("corpus.download",
  // "corpus.load.<namespace>"). The code that runs a job writes its entry with `set_job`; the
  // status methods read copies. Entries stay after their job ends.
  std::optional<JobProgress> job(const std::string& key) const;
  std::map<std::string, JobProgress> jobs() const;
  void set_job(const std::string& key, JobProgress progress);
  // Changes an existing entry in place under the table's write lock (nothing when the key has
  // no entry), so that a job's progress updates keep a status that someone else set meanwhile.
  void update_job(const std::string& key, const std::function<void(JobProgress&)>& change);
  // Marks the job `key` "cancelled" with the message "Cancelled by user" when its status is
  // "running"; returns the record as it was before, or nullopt when no job under `key` runs.
  std::optional<JobProgress> cancel_running_job(const std::string& key);

 private:
  std::string corpus_db_path_;
  std::shared_ptr<storage::NamespaceManager> namespaces_;
  std::shared_ptr<storage::EmbeddingCache> cache_;
  std::shared_ptr<ProcClient> proc_;
  std::shared_ptr<OperationLogger> oplog_;
  std::shared_ptr<EmbedderdClient> embedderd_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::unique_ptr<boost::asio::thread_pool> bulk_;

  std::span<const std::uint8_t> corpus_data_;
  // Taken before jobs_mu_, never after it. A CorpusAccess holds it and reaches corpus_ through a
  // pointer, which the analysis does not follow.
  Mutex corpus_mu_ ACQUIRED_BEFORE(jobs_mu_);
  std::optional<storage::CorpusStorage> corpus_ GUARDED_BY(corpus_mu_);
  std::atomic<std::uint64_t> corpus_count_{0};

  mutable Mutex model_mu_;
  std::string daemon_model_ GUARDED_BY(model_mu_);
  std::atomic<bool> model_unsure_{false};

  mutable SharedMutex jobs_mu_;  // held only to copy entries in or out
  std::map<std::string, JobProgress> jobs_ GUARDED_BY(jobs_mu_);
};

}  // namespace zorv::embedder
