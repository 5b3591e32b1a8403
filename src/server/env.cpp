/*
 * Hands three configuration fields to the core logging library and forwards its shutdown, keeping
 * no state.
 */
#include "server/env.h"

#include "corelog/tracing.h"

namespace zorv::server {

Status init_tracing(const protocol::Config& config) {
  return corelog::init_tracing({config.log_filter, config.no_color, config.home});
}

void shutdown_tracing() {
  corelog::shutdown_tracing();
}

}  // namespace zorv::server
