#pragma once
// The application state shared by every request handler: the shared components, each guarded by
// its own lock, and the table in which background jobs report their progress.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "embedder/embedderd_client.h"
#include "embedder/operation_log.h"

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
  std::string corpus_db_path;
  OperationLogger::Forwarder forwarder;  // where operation-log entries go; may be empty
};

class AppState {
 public:
  explicit AppState(AppStateOptions options);

  // Attaches the daemon client; done once by start-up before the state is shared.
  AppState& with_embedderd_client(std::shared_ptr<EmbedderdClient> client);

  const std::string& corpus_db_path() const { return corpus_db_path_; }
  OperationLogger& oplog() { return *oplog_; }
  EmbedderdClient& embedderd() { return *embedderd_; }

  StateInfo info() const;

  // Job table: a copy of one entry, and replacing an entry.
  std::optional<JobProgress> job(const std::string& key) const;
  std::map<std::string, JobProgress> jobs() const;
  void set_job(const std::string& key, JobProgress progress);

 private:
  std::string corpus_db_path_;
  std::shared_ptr<OperationLogger> oplog_;
  std::shared_ptr<EmbedderdClient> embedderd_;

  mutable std::shared_mutex jobs_mu_;  // guards jobs_; held only to copy entries in or out
  std::map<std::string, JobProgress> jobs_;
};

}  // namespace zorv::embedder
