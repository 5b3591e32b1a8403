#include "embedder/api/methods.h"

#include <unordered_map>

namespace zorv::embedder::api {
namespace {

const std::unordered_map<std::string_view, Handler>& table() {
  static const std::unordered_map<std::string_view, Handler> methods{
      {"health", &handle_health},
      {"info", &handle_info},
      {"logs.get", &handle_logs_get},
      {"logs.clear", &handle_logs_clear},
      {"logs.stream", &handle_logs_stream_get},
  };
  return methods;
}

}  // namespace

Handler find_method(std::string_view method) {
  const auto& t = table();
  auto it = t.find(method);
  return it == t.end() ? nullptr : it->second;
}

boost::asio::awaitable<RpcResult> dispatch(AppState& state, const JsonRpcRequest& request) {
  Handler handler = find_method(request.method);
  if (handler == nullptr) co_return std::unexpected(RpcError::method_not_found(request.method));
  co_return co_await handler(state, request.params);
}

}  // namespace zorv::embedder::api
