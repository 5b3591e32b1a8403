#pragma once
// The MCP endpoint: answers the protocol's handshake and housekeeping methods itself and turns
// every "tools/call" into a call of one RPC method handler (mcp_tools.h). Stateless: no session,
// no initialisation state; every request is answered on its own.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "embedder/rpc.h"
#include "embedder/state.h"

namespace zorv::embedder::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";

struct McpRequest {
  std::string jsonrpc;     // not checked
  std::optional<Json> id;  // absent for a notification; null is an id like any other
  std::string method;
  Json params;  // null when absent
};

struct McpResponse {
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<RpcError> error;
  // A result already written as JSON text (tool calls), used instead of `result`.
  std::optional<std::string> result_json;

  static McpResponse error_of(std::optional<Json> id, std::int32_t code, std::string message);
  // Members in the order jsonrpc, id, result | error; absent ones left out.
  std::string serialize() const;
};

// Reads the envelope from a parsed body. On a shape error returns the description that follows
// "Failed to deserialize the JSON body into the target type: ".
std::expected<McpRequest, std::string> parse_mcp_request(Json body);

// Never fails: protocol errors come back as "error", tool failures inside "result" with
// "isError": true.
boost::asio::awaitable<McpResponse> handle_mcp_request(AppState& state, const McpRequest& request);

}  // namespace zorv::embedder::mcp
