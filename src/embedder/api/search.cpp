// "search" and "rerank".

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {

boost::asio::awaitable<RpcResult> handle_search(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_rerank(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

}  // namespace zorv::embedder::api
