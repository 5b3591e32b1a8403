#pragma once
// The application state shared by every request handler: the shared components, each guarded by
// its own lock, the table in which background jobs report their progress, the embedding pipeline
// through the cache and the daemon, and reranking through the daemon.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "embedder/embedderd_client.h"
#include "embedder/operation_log.h"
#include "embedder/proc_client.h"
#include "embedder/quality.h"
#include "embedder/rpc.h"
#include "embedder/storage/embedding_cache.h"
#include "embedder/storage/namespace_manager.h"

namespace zorv::embedder {

struct JobProgress {
  std::string status;  // "running", "completed", "failed" or "cancelled"
  float progress_pct = 0;
  std::string message;
  std::optional<std::int64_t> job_id;  // the process manager's id of the same job, if any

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
  std::size_t blocking_threads = 2;  // pool for long blocking work
};

using Vectors = std::vector<std::vector<float>>;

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
  // Threads for work that blocks for long (namespace creation and deletion, big scans).
  boost::asio::thread_pool& blocking_pool() { return *blocking_; }

  StateInfo info() const;

  // One vector per text, in input order: cache hits as stored, misses from one daemon call, new
  // vectors written back to the cache (only those of the level's length with finite components;
  // the others are returned as received). Errors are -32000 with the daemon's failure text. The
  // cache is read and written on the blocking pool.
  boost::asio::awaitable<std::expected<Vectors, RpcError>> embed_cached(
      const std::vector<std::string>& texts, QualityLevel quality);

  // The daemon's reranking of `docs` against `query`, exactly as it answered.
  boost::asio::awaitable<std::expected<std::vector<RerankHit>, RpcError>> rerank_via(
      std::string_view query, const std::vector<RerankDoc>& docs,
      std::optional<std::uint32_t> top_k);

  // (id, text) of each id whose text is stored in the namespace, in the order of `ids`; unknown
  // namespaces, missing ids and unreadable texts are skipped. Reads the database: call it on the
  // blocking pool.
  std::vector<std::pair<std::string, std::string>> get_doc_texts(
      std::string_view ns, const std::vector<std::string>& ids) const;

  // Job table: a copy of one entry, all entries, and replacing an entry.
  std::optional<JobProgress> job(const std::string& key) const;
  std::map<std::string, JobProgress> jobs() const;
  void set_job(const std::string& key, JobProgress progress);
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

  mutable std::shared_mutex jobs_mu_;  // guards jobs_; held only to copy entries in or out
  std::map<std::string, JobProgress> jobs_;
};

}  // namespace zorv::embedder
