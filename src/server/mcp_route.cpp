/*
 * Turns a parsed JSON body into a reply in three stages: shape check, endpoint call,
 * serialization. A body of the wrong shape never reaches the endpoint. An exception from the
 * endpoint still gives a 200, with the failure inside the MCP response, while one from
 * serialization gives a 500.
 */
#include "server/mcp_route.h"

#include <exception>

#include "base/log.h"
#include "embedder/mcp/mcp.h"

namespace zorv::server {

boost::asio::awaitable<HttpReply> mcp_reply(embedder::AppState& state,
                                            [[maybe_unused]] const RequestContext& context,
                                            nlohmann::json body) {
  auto request = embedder::mcp::parse_mcp_request(std::move(body));
  if (!request) {
    co_return HttpReply{
        422,
        "text/plain; charset=utf-8",
        "Failed to deserialize the JSON body into the target type: " + request.error(),
        {},
        false};
  }
  embedder::mcp::McpResponse response;
  try {
    response = co_await embedder::mcp::handle_mcp_request(state, *request);
  } catch (const std::exception& e) {
    // The endpoint catches handler failures itself; this keeps a fault elsewhere from ending
    // the connection without an answer.
    static auto log = log::get("zorv::server");
    log->error("MCP request {} failed: {}", request->method, e.what());
    // Reuses the request's id so that the client can match the error to its call.
    response = embedder::mcp::McpResponse::error_of(request->id, embedder::rpc_code::kInternal,
                                                    std::string("internal error: ") + e.what());
  }
  try {
    co_return HttpReply{200, "application/json", response.serialize(), {}, false};
  } catch (const std::exception& e) {
    // Plain text, so that reporting the failure needs no second serialization.
    co_return HttpReply{500, "text/plain; charset=utf-8", e.what(), {}, false};
  }
}

}  // namespace zorv::server
