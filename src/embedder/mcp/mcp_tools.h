#pragma once
// The MCP tool catalogue: every tool is one JSON-RPC method of the service under another name.
// `build_tool_list` gives the fixed catalogue, `mcp_args_to_rpc_params` turns a tool's arguments
// into the parameters of its method's handler, and `dispatch_tool` runs that handler through the
// method table, exactly as a JSON-RPC call would.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/rpc.h"
#include "embedder/state.h"

namespace zorv::embedder::mcp {

struct McpToolDef {
  std::string name;
  std::string description;
  Json input_schema;

  // {"description", "inputSchema", "name"}, as "tools/list" lists it.
  Json to_json() const;
};

// All tools, in catalogue order.
const std::vector<McpToolDef>& build_tool_list();

// The JSON-RPC method a tool runs ("namespace_list" -> "namespace.list"), or an empty view for a
// name that is not in the catalogue.
std::string_view tool_method(std::string_view tool);

// The parameters handed to the tool's method handler. `arguments` is the tool call's arguments
// (null when absent); a value that is not an object has no members.
Json mcp_args_to_rpc_params(std::string_view tool, const Json& arguments);

// What a tool call gives: the handler's result, or the message of its failure.
using ToolResult = std::expected<Json, std::string>;

// Runs a tool: "Unknown tool: <name>" for a name that is not in the catalogue; a method that the
// service does not serve fails with the dispatcher's "Method not found: <method>".
boost::asio::awaitable<ToolResult> dispatch_tool(AppState& state, std::string_view tool,
                                                 const Json& arguments);

}  // namespace zorv::embedder::mcp
