/*
 * Finds the service's socket path through an injected variable lookup.
 */
#include "mcp_bridge/socket_path.h"

#include <cstdlib>

#include "protocol/paths.h"

namespace zorv::mcp_bridge {

std::expected<std::string, std::string> service_socket_path(const EnvLookup& env) {
  // Returned as it stands, so neither HOME nor the shared path rule is consulted.
  if (auto explicit_path = env("ZORV_EMBEDDER_SOCKET")) return *explicit_path;
  protocol::Config config;
  config.home = env("HOME");
  config.socket_parent = env("ZORV_SOCKET_DIR");
  auto path = protocol::socket_path(config);
  if (!path)
    return std::unexpected("HOME must be set (or ZORV_SOCKET_DIR, or ZORV_EMBEDDER_SOCKET)");
  return *path;
}

std::optional<std::string> process_env(std::string_view name) {
  // `getenv` needs a terminated string, which a `string_view` does not promise; hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace zorv::mcp_bridge
