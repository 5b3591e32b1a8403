#pragma once
// The process configuration: every environment value the service and the command-line tool use,
// read once by main.
// A variable that is unset or not valid UTF-8 is nullopt.

#include <optional>
#include <string>

namespace zorv::protocol {

struct Config {
  std::optional<std::string> home;           // HOME
  std::optional<std::string> embedderd_url;  // ZORV_EMBEDDERD_URL
  // ZORV_EMBEDDERD_PROBE_SECONDS: how long start-up waits for the daemon's /health (default 30).
  std::optional<std::string> embedderd_probe_seconds;
  // ZORV_EMBEDDERD_CHECK_SECONDS: how often the service asks the daemon's /health which model it
  // runs (default 30).
  std::optional<std::string> embedderd_check_seconds;
  std::optional<std::string> data_dir;  // EMBEDDER_DATA
  // EMBEDDER_CACHE_MAX_MB: the embedding cache's limit in MiB (default 2048; 0: no limit).
  std::optional<std::string> cache_max_mb;
  std::optional<std::string> socket_parent;  // ZORV_SOCKET_DIR
  std::optional<std::string> proc_socket;    // ZORV_PROC_SOCKET
  std::optional<std::string> log_filter;     // ZORV_LOG
  bool no_color = false;                     // NO_COLOR set to a non-empty value
};

// Reads every variable above from the process environment; values that are not valid UTF-8 count
// as unset.
Config config_from_environment();

}  // namespace zorv::protocol
