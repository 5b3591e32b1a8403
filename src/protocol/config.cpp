/*
 * Copies the process environment into a Config, keeping each value as text, so defaults and number
 * parsing are left to whoever uses the field.
 */
#include "protocol/config.h"

#include <cstdlib>

#include "base/utf8.h"

namespace zorv::protocol {
namespace {

// A variable set to nothing gives an empty string, not nullopt, so callers see it as set.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Config config_from_environment() {
  Config c;
  c.home = env("HOME");
  c.embedderd_url = env("ZORV_EMBEDDERD_URL");
  c.embedderd_probe_seconds = env("ZORV_EMBEDDERD_PROBE_SECONDS");
  c.embedderd_check_seconds = env("ZORV_EMBEDDERD_CHECK_SECONDS");
  c.data_dir = env("EMBEDDER_DATA");
  c.cache_max_mb = env("EMBEDDER_CACHE_MAX_MB");
  c.socket_parent = env("ZORV_SOCKET_DIR");
  c.proc_socket = env("ZORV_PROC_SOCKET");
  c.log_filter = env("ZORV_LOG");
  // Read without env() because only non-emptiness counts: NO_COLOR=0 turns colour off too, and so
  // does a value that is not valid UTF-8.
  const char* no_color = std::getenv("NO_COLOR");
  c.no_color = no_color != nullptr && *no_color != '\0';
  return c;
}

}  // namespace zorv::protocol
