#pragma once
// Starting and stopping the two programs in the background: `zorv_embedderd` (when its URL is a
// loopback http URL that does not answer yet) and `zorv_embedder_server`. They run in their own
// session with their output appended to files in the log directory, so they outlive the
// terminal; their process ids are kept in pid files beside the service's socket.

#include <chrono>
#include <string>

#include "base/error.h"
#include "protocol/config.h"

namespace zorv::cli {

struct ControlPaths {
  std::string socket_path;
  std::string socket_dir;
  std::string log_dir;      // <log root>/zorv_embedder_cli
  std::string program_dir;  // where zorv_embedderd and zorv_embedder_server are
  std::string daemon_url;   // ZORV_EMBEDDERD_URL (trimmed) or the default
};

Result<ControlPaths> control_paths(const protocol::Config& config);

// The daemon's model name when GET <url>/health answers 2xx within `timeout`.
Result<std::string> daemon_health(const std::string& url, std::chrono::milliseconds timeout);

struct StartReport {
  bool daemon_started = false;
  bool server_started = false;
  std::string server_version;
  std::string daemon_model;
};

Result<StartReport> start_service(const ControlPaths& paths, std::chrono::milliseconds wait);

// Sends SIGTERM to the programs recorded in the pid files and waits for them to end. Returns the
// number of programs stopped.
Result<int> stop_service(const ControlPaths& paths, std::chrono::milliseconds wait);

}  // namespace zorv::cli
