// the "vectors.*" methods.

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {

boost::asio::awaitable<RpcResult> handle_vectors_add(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_vectors_get(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_vectors_search(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_vectors_delete(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

}  // namespace zorv::embedder::api
