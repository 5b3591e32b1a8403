#include "server/env.h"

#include <cstdlib>

#include "base/utf8.h"
#include "corelog/tracing.h"

namespace zorv::server {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

embedder::Config config_from_environment() {
  embedder::Config c;
  c.home = env("HOME");
  c.embedderd_url = env("ZORV_EMBEDDERD_URL");
  c.embedderd_probe_seconds = env("ZORV_EMBEDDERD_PROBE_SECONDS");
  c.data_dir = env("EMBEDDER_DATA");
  c.socket_parent = env("ZORV_SOCKET_DIR");
  c.proc_socket = env("ZORV_PROC_SOCKET");
  c.log_filter = env("ZORV_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  c.no_color = no_color != nullptr && *no_color != '\0';
  return c;
}

Status init_tracing(const embedder::Config& config) {
  return corelog::init_tracing({config.log_filter, config.no_color, config.home});
}

void shutdown_tracing() {
  corelog::shutdown_tracing();
}

}  // namespace zorv::server
