#pragma once
// The wire records of the process manager's four methods: "logs.insert", "job.list",
// "job.status" and "job.cancel". Requests are written with their members in their fixed order and
// absent members left out; answers are read leniently (unknown members ignored, null counts as
// absent) but every member that is present must have its type.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zorv::proc_sdk {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;  // keeps members in the order they are written

struct LogsInsertInput {
  std::string src;
  std::string content;
  std::optional<std::string> context_name;
  std::optional<std::int64_t> loglevel;
  std::optional<bool> error;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> epoch;

  OrderedJson to_json() const;
};

struct LogsInsertOutput {
  std::int64_t logid = 0;

  static std::expected<LogsInsertOutput, std::string> from_json(const Json& value);
};

struct JobFilter {
  std::optional<std::string> action_id;
  std::optional<std::string> context_name;
  std::optional<std::int64_t> created_after_ms;
  std::optional<std::int64_t> created_before_ms;
  std::optional<std::string> zorv_proc_service_name;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> phase;
  std::optional<std::int64_t> run_id;
  std::optional<std::string> service_id;
  std::optional<std::string> tag;

  OrderedJson to_json() const;
};

struct JobListInput {
  std::optional<JobFilter> filter;

  OrderedJson to_json() const;
};

// One job as the process manager reports it; every member is optional.
struct JobSummary {
  std::optional<std::string> action_id;
  std::optional<std::int64_t> attempt;
  std::optional<std::string> context_name;
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> finished_at_ms;
  std::optional<std::int64_t> id;
  std::optional<bool> is_process;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::string> name;
  std::optional<std::string> phase;
  std::optional<std::int64_t> pid;
  std::optional<std::string> service_id;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> uptime_secs;

  static std::expected<JobSummary, std::string> from_json(const Json& value);
  // The present members only, as the service writes objects (sorted by name). A cpu_percent
  // that is not finite is written as null.
  Json to_json() const;
};

using JobStatusOutput = JobSummary;

struct JobListOutput {
  std::optional<std::vector<JobSummary>> jobs;
  std::optional<std::int64_t> total;

  static std::expected<JobListOutput, std::string> from_json(const Json& value);
};

struct JobStatusInput {
  std::int64_t id = 0;

  OrderedJson to_json() const;
};

using JobCancelInput = JobStatusInput;

struct JobCancelOutput {
  bool ok = false;

  static std::expected<JobCancelOutput, std::string> from_json(const Json& value);
};

}  // namespace zorv::proc_sdk
