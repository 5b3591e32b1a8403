#include "mcp_bridge/socket_path.h"

#include <cstdlib>
#include <filesystem>

namespace zorv::mcp_bridge {

std::expected<std::string, std::string> service_socket_path(const EnvLookup& env) {
  if (auto explicit_path = env("ZORV_EMBEDDER_SOCKET")) return *explicit_path;
  std::string parent;
  if (auto dir = env("ZORV_SOCKET_DIR")) {
    parent = *dir;
  } else if (auto home = env("HOME")) {
    parent = *home + "/zorv/var/sockets";
  } else {
    return std::unexpected("HOME must be set (or ZORV_SOCKET_DIR, or ZORV_EMBEDDER_SOCKET)");
  }
  return (std::filesystem::path(parent) / "zorv_embedder" / "rpc.sock").string();
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace zorv::mcp_bridge
