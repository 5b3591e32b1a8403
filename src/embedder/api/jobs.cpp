// "jobs.list", "jobs.status" and "jobs.cancel": the in-process job table together with the jobs
// the process manager tracks. No process-manager failure reaches the caller: listing falls back to
// no manager jobs, status to "not_found", cancelling to "cancelled": false.

#include <cstdint>
#include <limits>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"

namespace zorv::embedder::api {
namespace {

constexpr std::string_view kKeyParam[] = {"key"};

Json in_process_record(const std::string& key, const JobProgress& job) {
  Json out = job.to_json();
  out["key"] = key;
  out["source"] = "in_process";
  return out;
}

// The parameter as a process-manager job id, when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> as_job_id(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The one "key" parameter, by name or by position; -32602 when it is not given.
std::expected<Json, RpcError> read_key(const Json& params) {
  auto list = normalize_params(params, kKeyParam);
  if (!list) return std::unexpected(list.error());
  const Json* key = param_at(*list, 0);
  if (key == nullptr) return std::unexpected(RpcError::invalid_params("Missing job key or ID"));
  return *key;
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_jobs_list(AppState& state, const Json&) {
  Json in_process = Json::array();
  for (const auto& [key, job] : state.jobs()) in_process.push_back(in_process_record(key, job));
  Json proc_jobs = Json::array();
  for (auto& job : co_await state.proc().list_jobs("zorv_embedder")) {
    proc_jobs.push_back(std::move(job));
  }
  co_return Json{{"in_process", std::move(in_process)}, {"proc_jobs", std::move(proc_jobs)}};
}

boost::asio::awaitable<RpcResult> handle_jobs_status(AppState& state, const Json& params) {
  auto key = read_key(params);
  if (!key) co_return std::unexpected(key.error());
  if (key->is_string()) {
    const auto& name = key->get_ref<const std::string&>();
    if (auto job = state.job(name)) co_return in_process_record(name, *job);
  } else if (auto id = as_job_id(*key)) {
    if (auto record = co_await state.proc().job_status(*id)) {
      co_return Json{{"job_id", *id}, {"source", "zorv_proc"}, {"status", record->to_json()}};
    }
  }
  co_return Json{{"message", "No job found for key: " + json::dump(*key)}, {"status", "not_found"}};
}

boost::asio::awaitable<RpcResult> handle_jobs_cancel(AppState& state, const Json& params) {
  auto key = read_key(params);
  if (!key) co_return std::unexpected(key.error());
  if (key->is_string()) {
    const auto& name = key->get_ref<const std::string&>();
    if (auto was = state.cancel_running_job(name)) {
      if (was->job_id) (void)co_await state.proc().cancel_job(*was->job_id);
      co_return Json{{"cancelled", true}, {"key", name}};
    }
  } else if (auto id = as_job_id(*key)) {
    bool ok = co_await state.proc().cancel_job(*id);
    co_return Json{{"cancelled", ok}, {"job_id", *id}};
  }
  co_return Json{{"cancelled", false}, {"message", "Job not found or not running"}};
}

}  // namespace zorv::embedder::api
