#include "embedder/state.h"

#include <mutex>

#include "embedder/json_util.h"

namespace zorv::embedder {

nlohmann::json JobProgress::to_json() const {
  nlohmann::json out{
      {"status", status}, {"progress_pct", json_f32(progress_pct)}, {"message", message}};
  out["job_id"] = job_id ? nlohmann::json(*job_id) : nlohmann::json();
  return out;
}

AppState::AppState(AppStateOptions options)
    : corpus_db_path_(std::move(options.corpus_db_path)),
      oplog_(std::make_shared<OperationLogger>(std::move(options.forwarder))) {}

AppState& AppState::with_embedderd_client(std::shared_ptr<EmbedderdClient> client) {
  embedderd_ = std::move(client);
  return *this;
}

StateInfo AppState::info() const {
  return StateInfo{};
}

std::optional<JobProgress> AppState::job(const std::string& key) const {
  std::shared_lock lock(jobs_mu_);
  if (auto it = jobs_.find(key); it != jobs_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, JobProgress> AppState::jobs() const {
  std::shared_lock lock(jobs_mu_);
  return jobs_;
}

void AppState::set_job(const std::string& key, JobProgress progress) {
  std::unique_lock lock(jobs_mu_);
  jobs_[key] = std::move(progress);
}

}  // namespace zorv::embedder
