#pragma once
// Diagnostic logging of the service process, set up from its configuration.

#include "base/error.h"
#include "protocol/config.h"

namespace zorv::server {

// Sets up diagnostic logging: the filter from ZORV_LOG (default "info"), the console writers and
// the file logger. Must run first, once.
Status init_tracing(const protocol::Config& config);
// Writes out the log lines the file logger accepted; for the very end of the process.
void shutdown_tracing();

}  // namespace zorv::server
