#pragma once
// The stdio MCP bridge: one JSON-RPC message per input line is posted to "/mcp" on the service's
// Unix socket, and each answer goes back as one line. Notifications get no line. When the
// service cannot be reached, a request gets a JSON-RPC error answer that says how to start it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client/unix_http_client.h"

namespace zorv::mcp_bridge {

// Codes of the answers the bridge writes itself.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kServiceUnavailable = -32000;
inline constexpr int kInternalError = -32603;

class Bridge {
 public:
  // `timeout` bounds one exchange with the service (connect, send, answer).
  explicit Bridge(std::string socket_path,
                  std::chrono::milliseconds timeout = std::chrono::minutes(10));
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The line to write for one input line (without its line feed), or nothing: for notifications,
  // for answers a client sends back, and for blank lines.
  std::optional<std::string> handle_line(std::string_view line);

 private:
  // The service's HTTP status and body, or a description of why it could not be reached.
  std::optional<std::pair<unsigned, std::string>> post(const std::string& body,
                                                       std::string& failure);

  std::string socket_path_;
  http::UnixHttpClient client_;
};

}  // namespace zorv::mcp_bridge
