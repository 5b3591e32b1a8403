#pragma once
// The one place that reads the process environment.

#include "base/error.h"
#include "embedder/config.h"

namespace zorv::server {

// Reads every variable the service uses; values that are not valid UTF-8 count as unset.
embedder::Config config_from_environment();

// Sets up diagnostic logging: the filter from ZORV_LOG (default "info"), the console writers and
// the file logger. Must run first, once.
Status init_tracing(const embedder::Config& config);
// Writes out the log lines the file logger accepted; for the very end of the process.
void shutdown_tracing();

}  // namespace zorv::server
