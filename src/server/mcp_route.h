#pragma once
// The "/mcp" route behind the JSON body checks: shape check (422), then the MCP endpoint.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "embedder/state.h"
#include "server/request_context.h"
#include "server/router.h"

namespace zorv::server {

// Answers a parsed "/mcp" body: 422 when it is not an MCP request, otherwise 200 with the MCP
// response. The request context is read for every call and has no further effect.
boost::asio::awaitable<HttpReply> mcp_reply(embedder::AppState& state,
                                            const RequestContext& context, nlohmann::json body);

}  // namespace zorv::server
