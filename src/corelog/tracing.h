#pragma once
// Process-wide set-up of diagnostic logging: the level filter, the file logger behind
// ZorvLogLayer, and the console writers (TRACE..INFO to standard output, WARN and ERROR to
// standard error), installed once into the zorv::log facade.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "corelog/logger.h"

namespace zorv::corelog {

// What start-up reads from the environment for logging.
struct TracingOptions {
  std::optional<std::string> filter;  // the log-filter variable (ZORV_LOG); nullopt when unset
  bool no_color = false;              // NO_COLOR is set to a non-empty value
  std::optional<std::string> home;    // HOME; nullopt when unset
};

// home/zorv/var/logs, where home is `home` when set and not empty, else the current user's home
// directory from the user database, else "/tmp". Nothing is created.
std::string resolve_log_root(const std::optional<std::string>& home);

// The fixed configuration of the service's file logger under `root`.
LoggerConfig file_logger_config(std::string root);

// The directives of `text` when it is set, valid UTF-8 and parses as a whole; otherwise "info".
std::vector<log::Directive> tracing_filter(const std::optional<std::string>& text);

// Installs the pipeline. Call once, first thing at start-up. Errors: "failed to create
// zorvlib_core logger" (with the cause) when the file logger cannot be created, "failed to set
// global default subscriber" when a pipeline is already installed. Either must end start-up.
Status init_tracing(const TracingOptions& options);

// Stops the installed file logger after writing out every line it accepted; later events only
// reach the console. For the very end of the process; does nothing without a pipeline.
void shutdown_tracing();

}  // namespace zorv::corelog
