// "namespace.list", "namespace.stats", "namespace.create" and "namespace.delete".

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {

boost::asio::awaitable<RpcResult> handle_namespace_list(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_namespace_stats(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_namespace_create(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_namespace_delete(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

}  // namespace zorv::embedder::api
