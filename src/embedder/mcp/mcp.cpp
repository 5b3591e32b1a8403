/*
 * Answers one parsed JSON-RPC body in three steps: parse_mcp_request checks the envelope,
 * handle_mcp_request picks the answer by method name, and McpResponse::serialize writes the text.
 * A tool call goes on to dispatch_tool, and its outcome travels as finished JSON text in
 * `result_json`, which serialize copies in as it stands. Nothing is kept between requests except
 * constants built on first use.
 */
#include "embedder/mcp/mcp.h"

#include "base/json/json_util.h"
#include "base/json/writer.h"
#include "embedder/mcp/mcp_tools.h"

namespace zorv::embedder::mcp {
namespace {

Json initialize_result() {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", kProtocolVersion},
              {"serverInfo", {{"name", "zorv-embedder"}, {"version", "0.5.0"}}}};
}

// Built once: the catalogue never changes while the process runs.
const Json& tools_list_result() {
  static const Json result = [] {
    Json tools = Json::array();
    for (const auto& tool : build_tool_list()) tools.push_back(tool.to_json());
    return Json{{"tools", std::move(tools)}};
  }();
  return result;
}

// {"content":[{"text":…,"type":"text"}]} plus "isError": true when the tool failed, written
// directly: the text can be large, and building a tree around it would copy it twice.
std::string tool_call_result(const ToolResult& outcome) {
  std::string out = R"({"content":[{"text":)";
  if (outcome) {
    // The result is dumped to text and that text is then escaped as a JSON string, so a client has
    // to parse twice. The replace handler keeps invalid UTF-8 in the result from throwing here.
    json::append_string(out, outcome->dump(2, ' ', false, Json::error_handler_t::replace));
    out += R"(,"type":"text"}]})";
  } else {
    out += json::dump(Json(outcome.error()));  // any bytes: invalid UTF-8 is replaced
    out += R"(,"type":"text"}],"isError":true})";
  }
  return out;
}

McpResponse ok(const McpRequest& request, Json result) {
  return McpResponse{request.id, std::move(result), std::nullopt, std::nullopt};
}

}  // namespace

McpResponse McpResponse::error_of(std::optional<Json> id, std::int32_t code, std::string message) {
  return McpResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}, std::nullopt};
}

std::string McpResponse::serialize() const {
  std::string out = R"({"jsonrpc":"2.0")";
  // A null id is still a present one and is written as "id":null; only an absent id is left out.
  if (id) {
    out += R"(,"id":)";
    out += json::dump(*id);
  }
  // An error wins over both kinds of result, and a response with none of the three gets
  // "result":{}.
  if (error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(error->code);
    out += R"(,"message":)";
    out += json::dump(Json(error->message));
    out += '}';
  } else if (result_json) {
    out += R"(,"result":)";
    out += *result_json;
  } else {
    out += R"(,"result":)";
    out += json::dump(result ? *result : Json::object());
  }
  out += '}';
  return out;
}

std::expected<McpRequest, std::string> parse_mcp_request(Json body) {
  if (!body.is_object()) {
    return std::unexpected(std::string("invalid type: ") + body.type_name() +
                           ", expected struct McpRequest");
  }
  McpRequest req;
  // The order of the pairs decides which error is reported: an empty object is told about
  // `jsonrpc`, not `method`.
  for (auto [name, out] : {std::pair{"jsonrpc", &req.jsonrpc}, std::pair{"method", &req.method}}) {
    auto it = body.find(name);
    if (it == body.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string()) {
      return std::unexpected(std::string("invalid type: ") + it->type_name() +
                             ", expected a string for field `" + name + "`");
    }
    *out = it->get<std::string>();
  }
  if (auto id = body.find("id"); id != body.end()) req.id = std::move(*id);
  if (auto params = body.find("params"); params != body.end()) req.params = std::move(*params);
  return req;
}

boost::asio::awaitable<McpResponse> handle_mcp_request(AppState& state, const McpRequest& request) {
  const std::string& method = request.method;
  if (method == "initialize") co_return ok(request, initialize_result());
  // ok takes its result by value, so the cached catalogue is copied and the move inside ok leaves
  // the cache intact.
  if (method == "tools/list") co_return ok(request, tools_list_result());
  if (method == "ping" || method == "notifications/initialized") {
    co_return ok(request, Json::object());
  }
  if (method != "tools/call") {
    co_return McpResponse::error_of(request.id, rpc_code::kMethodNotFound,
                                    "Method not found: " + method);
  }

  const Json& params = request.params;
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    co_return McpResponse::error_of(request.id, rpc_code::kInvalidParams,
                                    "Missing 'name' in tools/call params");
  }
  // Absent arguments are passed on as null, which the argument mapping treats as an object without
  // members.
  static const Json kNoArguments;
  const auto args = params.find("arguments");
  const Json& arguments = args == params.end() ? kNoArguments : *args;

  // The tool name and the arguments are references into `request`, so the caller must keep it
  // alive until this coroutine has finished.
  const ToolResult outcome =
      co_await dispatch_tool(state, name->get_ref<const std::string&>(), arguments);
  co_return McpResponse{request.id, std::nullopt, std::nullopt, tool_call_result(outcome)};
}

}  // namespace zorv::embedder::mcp
