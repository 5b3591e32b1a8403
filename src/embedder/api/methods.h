#pragma once
// The method table of the JSON-RPC API and the dispatcher.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "embedder/rpc.h"
#include "embedder/state.h"

namespace zorv::embedder::api {

using Handler = boost::asio::awaitable<RpcResult> (*)(AppState& state, const Json& params);

// The handler of a method name (exact, case-sensitive), or nullptr.
Handler find_method(std::string_view method);

// Runs the request's handler; an unknown method gives -32601 "Method not found: <name>".
boost::asio::awaitable<RpcResult> dispatch(AppState& state, const JsonRpcRequest& request);

// Handlers, one per method, grouped by family.
boost::asio::awaitable<RpcResult> handle_logs_get(AppState& state, const Json& params);
boost::asio::awaitable<RpcResult> handle_logs_clear(AppState& state, const Json& params);
boost::asio::awaitable<RpcResult> handle_logs_stream_get(AppState& state, const Json& params);
boost::asio::awaitable<RpcResult> handle_health(AppState& state, const Json& params);
boost::asio::awaitable<RpcResult> handle_info(AppState& state, const Json& params);

}  // namespace zorv::embedder::api
