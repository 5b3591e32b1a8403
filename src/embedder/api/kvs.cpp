// the "kvs.*" methods.

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {

boost::asio::awaitable<RpcResult> handle_kvs_set(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_kvs_get(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_kvs_delete(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_kvs_list(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_kvs_clear(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

}  // namespace zorv::embedder::api
