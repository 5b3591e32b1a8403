/*
 * Runs the start, stop and status commands and turns their outcome into printed lines and a return
 * value of 0 or 1. Each command first derives its paths from the config with control_paths, then
 * works through the service control functions or a ServiceClient on the socket. A failure that
 * ends a command goes through report_error, so errors land on standard error and results on
 * standard output.
 */
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/service_client.h"
#include "cli/service_control.h"

namespace zorv::cli {
using namespace std::chrono_literals;

int report_error(const std::string& message) {
  fmt::print(stderr, "zorv_embedder: {}\n", message);
  return 1;
}

int run_start(const protocol::Config& config) {
  auto paths = control_paths(config);
  if (!paths) return report_error(paths.error().chain());
  auto report = start_service(*paths, 90s);
  if (!report) return report_error(report.error().chain());
  fmt::print("zorv_embedder_server {} {} on {}\n", report->server_version,
             report->server_started ? "started" : "already running", paths->socket_path);
  fmt::print("zorv_embedderd {} at {}\n", report->daemon_started ? "started" : "already running",
             paths->daemon_url);
  fmt::print("zorv_embedder {}\n", ZORV_VERSION);
  // With both already running nothing was started, so no log directory is named; that case still
  // returns 0.
  if (report->server_started || report->daemon_started) {
    fmt::print("logs in {}\n", paths->log_dir);
  }
  return 0;
}

int run_stop(const protocol::Config& config) {
  auto paths = control_paths(config);
  if (!paths) return report_error(paths.error().chain());
  auto stopped = stop_service(*paths, 60s);
  if (!stopped) return report_error(stopped.error().chain());
  // Zero means there was nothing for stop_service to stop. A server started in another way may
  // still answer on the socket, so its health is asked before the command claims that nothing
  // runs.
  if (*stopped == 0) {
    ServiceClient service(paths->socket_path, 3s);
    if (service.health()) {
      return report_error("zorv_embedder_server at " + paths->socket_path +
                          " was not started by zorv_embedder; stop it where it was started");
    }
    fmt::print("zorv_embedder is not running\n");
    return 0;
  }
  fmt::print("stopped\n");
  return 0;
}

int run_status(const protocol::Config& config) {
  auto paths = control_paths(config);
  if (!paths) return report_error(paths.error().chain());
  ServiceClient service(paths->socket_path, 10s);
  auto health = service.call("health");
  if (!health) return report_error(describe(health.error(), "health"));
  // If this second request fails, only the version is lost and shows as "?".
  auto version = service.health();
  fmt::print("service:   {} (version {}) on {}\n", health->value("status", "?"),
             version ? version->value("version", "?") : "?", paths->socket_path);
  // Kept until the return at the end, so that a silent daemon still lets the namespaces be listed
  // but makes the command return 1.
  bool daemon_ok = daemon_health(paths->daemon_url, 3s).has_value();
  fmt::print("daemon:    {} at {}\n", daemon_ok ? "ok" : "not answering", paths->daemon_url);
  // The memory line is optional: a failed call leaves it out and the command goes on.
  if (auto stats = service.call("stats")) {
    fmt::print("memory:    {:.1f} MB resident\n", (*stats)["process"].value("rss_mb", 0.0));
  }
  auto list = service.call("namespace.list");
  if (!list) return report_error(describe(list.error(), "namespace.list"));
  fmt::print("namespaces:\n");
  for (const auto& ns : list->value("namespaces", nlohmann::json::array())) {
    fmt::print("  {:<24} {:>9} docs  quality {} ({}, {} dims)  {:.2f} MB\n", ns.value("name", "?"),
               ns.value("doc_count", 0), ns.value("quality", 0), ns.value("quality_name", "?"),
               ns.value("embed_dim", 0), ns.value("storage_mb", 0.0));
  }
  return daemon_ok ? 0 : 1;
}

}  // namespace zorv::cli
