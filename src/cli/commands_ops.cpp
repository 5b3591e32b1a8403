/*
 * Drives the service's longer jobs and shows its records: it loads the corpus, re-embeds a
 * namespace, lists jobs and prints or follows the log. A command that starts a job polls a status
 * call until the state is no longer a running one, then turns the last answer into a message and
 * an exit status. Small readers take numbers and strings from the JSON answers with defaults, so
 * absent fields print as 0 or as nothing. Job progress goes to standard error and results to
 * standard output, which keeps the two apart in a pipeline.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/service_client.h"
#include "protocol/paths.h"

namespace zorv::cli {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

// Gives 0 for a missing key or a value that is not a number, so callers can format the result
// unchecked.
double number(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // Other types are shown as their JSON text, so a numeric id of 7 reads "7".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A bar of `width` cells, `pct` of them filled: "[#######.......]".
std::string bar(double pct, std::size_t width) {
  // Clamping keeps the filled part within the width; beyond it, the unsigned subtraction below
  // would wrap round. The added 0.5 rounds to the nearest cell: 52 % of 30 is 15.6, which fills
  // 16.
  const double share = std::clamp(pct, 0.0, 100.0) / 100.0;
  const auto filled = static_cast<std::size_t>(share * static_cast<double>(width) + 0.5);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

// Polls a job's status through `method` until it is no longer running; draws its progress (on a
// terminal a bar redrawn in place, otherwise a line per change). Returns the last status answer,
// or nothing after printing why there was none.
std::optional<json> follow_job(ServiceClient& service, const std::string& method,
                               const json& params, const std::string& label) {
  bool terminal = ::isatty(STDERR_FILENO) == 1;
  // The last line printed when not on a terminal; a status that formats to the same text is not
  // printed again.
  std::string last;
  for (;;) {
    auto status = service.call(method, params);
    if (!status) {
      report_error(describe(status.error(), method));
      return std::nullopt;
    }
    std::string state = text(*status, "status");
    const double pct = number(*status, "progress_pct");
    if (terminal) {
      fmt::print(stderr, "\r\033[K{}: {} {:3.0f}% {}", label, bar(pct, 30), pct,
                 text(*status, "message"));
    } else if (std::string line =
                   fmt::format("{}: {} {:.0f}% {}", label, state, pct, text(*status, "message"));
               line != last) {
      fmt::print(stderr, "{}\n", line);
      last = line;
    }
    // Any state other than these three ends the wait, an empty one included, so an answer without
    // a status cannot keep the loop going.
    if (state != "running" && state != "started" && state != "pending") {
      // The bar is redrawn without a line break, so one is needed before further output.
      if (terminal) fmt::print(stderr, "\n");
      return *status;
    }
    std::this_thread::sleep_for(500ms);
  }
}

// 0 when a followed job completed, else 1.
int job_outcome(const std::optional<json>& status) {
  if (!status) return 1;
  const std::string state = text(*status, "status");
  return state == "failed" || state == "not_found" || state == "cancelled" ? 1 : 0;
}

// Turns milliseconds since the epoch into local time, dropping the fraction: 1999 ms counts as
// second 1.
std::string clock_time(std::uint64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

void print_entry(const json& e) {
  fmt::print("{} #{:<5} {:<9} {:<16} {:<12} {}\n",
             clock_time(e.value("timestamp", std::uint64_t{0})), e.value("id", 0),
             text(e, "status"), text(e, "operation"), text(e, "namespace"), text(e, "message"));
  // Standard output is usually block-buffered when it is not a terminal; flushing lets a reader on
  // a pipe see each entry as it comes.
  std::fflush(stdout);
}

}  // namespace

int run_corpus_load(const protocol::Config& config, const std::string& name_space,
                    std::optional<unsigned> count) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  auto download = service->call("corpus.download_status");
  if (!download) return report_error(describe(download.error(), "corpus.download_status"));
  // A completed download is not repeated. Otherwise the load has to wait until the download job
  // has been followed to its end.
  if (text(*download, "status") != "completed") {
    auto started = service->call("corpus.download");
    if (!started) return report_error(describe(started.error(), "corpus.download"));
    // The nullptr becomes a JSON null: this status call is sent without parameters.
    if (job_outcome(follow_job(*service, "corpus.download_status", nullptr, "corpus")) != 0) {
      return report_error("the corpus could not be prepared");
    }
  }
  json params = {{"namespace", name_space}};
  if (count) params["count"] = *count;
  auto load = service->call("corpus.load", params);
  if (!load) return report_error(describe(load.error(), "corpus.load"));
  std::string state = text(*load, "status");
  // The load may already be finished in the first answer, and then there is no job to follow.
  if (state == "completed") {
    fmt::print("{}\n", text(*load, "message"));
    return 0;
  }
  // Without a key in the answer, one is built from the namespace: "docs" gives "corpus.load.docs".
  std::string key =
      load->contains("job_key") ? text(*load, "job_key") : "corpus.load." + name_space;
  if (job_outcome(follow_job(*service, "corpus.job_status", {{"job_key", key}}, "load")) != 0) {
    return report_error("corpus load did not complete (job " + key + ")");
  }
  fmt::print("corpus loaded into '{}'\n", name_space);
  return 0;
}

int run_reembed(const protocol::Config& config, const std::optional<std::string>& name_space) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  json params = json::object();
  if (name_space) params["name"] = *name_space;
  auto started = service->call("namespace.reembed", params);
  if (!started && started.error().code == kNamespaceNotFound) {
    return report_error("namespace '" + name_space.value_or("default") + "' not found");
  }
  if (!started) return report_error(describe(started.error(), "namespace.reembed"));
  const std::string key = text(*started, "job_key");
  auto status = follow_job(*service, "jobs.status", {{"key", key}}, "reembed");
  if (job_outcome(status) != 0) {
    // An empty status means that polling failed and follow_job has printed the reason; otherwise
    // the job's own message explains the outcome.
    return report_error(status ? text(*status, "message") : "the re-embedding did not complete");
  }
  // The status holds a value here, because job_outcome returns 1 for an empty one.
  fmt::print("{}\n", text(*status, "message"));
  return 0;
}

int run_jobs(const protocol::Config& config) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  auto jobs = service->call("jobs.list");
  if (!jobs) return report_error(describe(jobs.error(), "jobs.list"));
  // Accepts both a bare array and an object with the array under "jobs"; an object without it
  // counts as no jobs.
  json list = jobs->is_array() ? *jobs : jobs->value("jobs", json::array());
  if (list.empty()) {
    fmt::print("no jobs\n");
    return 0;
  }
  for (const auto& job : list) {
    if (!job.is_object()) {
      fmt::print("{}\n", job.dump());
      continue;
    }
    // The first of "job_key", "key" and "id" that is present names the job.
    std::string key = job.contains("job_key") ? text(job, "job_key")
                      : job.contains("key")   ? text(job, "key")
                                              : text(job, "id");
    fmt::print("{:<32} {:<10} {:>5.1f}%  {}\n", key, text(job, "status"),
               number(job, "progress_pct"), text(job, "message"));
  }
  return 0;
}

int run_logs(const protocol::Config& config, const LogsArgs& args) {
  auto service = connect_service(config);
  if (!service) return report_error(service.error().chain());
  json params = {{"limit", args.limit}};
  if (args.name_space) params["namespace"] = *args.name_space;
  auto got = service->call("logs.get", params);
  if (!got) return report_error(describe(got.error(), "logs.get"));
  auto logs = got->value("logs", json::array());
  // The highest entry id seen so far. It is sent with each later poll and stays 0 if the first
  // answer holds no entries.
  std::uint64_t since = 0;
  // Walking backwards prints the oldest entry first, so the entries followed later continue in
  // time order.
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {  // newest first on the wire
    print_entry(*it);
    since = std::max(since, it->value("id", std::uint64_t{0}));
  }
  if (!args.follow) return 0;
  // Following has no normal end: it stops when a call fails or the process is ended.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(args.poll_s * 1000)));
    auto streamed = service->call("logs.stream", {{"since_id", since}});
    if (!streamed) return report_error(describe(streamed.error(), "logs.stream"));
    for (const auto& e : streamed->value("logs", json::array())) {
      // Raised before the namespace filter, so entries of other namespaces move the mark forward
      // too, although they are not printed.
      since = std::max(since, e.value("id", std::uint64_t{0}));
      if (args.name_space && text(e, "namespace") != *args.name_space) continue;
      print_entry(e);
    }
  }
}

}  // namespace zorv::cli
