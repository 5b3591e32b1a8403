#pragma once
// Where the bridge finds the service's socket: ZORV_EMBEDDER_SOCKET when set, otherwise the
// service's own rule (protocol/paths.h).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::mcp_bridge {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The socket path, or a message saying which variable to set.
std::expected<std::string, std::string> service_socket_path(const EnvLookup& env);

// Reads the process environment; empty values count as unset.
std::optional<std::string> process_env(std::string_view name);

}  // namespace zorv::mcp_bridge
