// "cache.stats" and "cache.clear".

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {

boost::asio::awaitable<RpcResult> handle_cache_stats(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

boost::asio::awaitable<RpcResult> handle_cache_clear(AppState&, const Json&) {
  co_return std::unexpected(RpcError::failed("not implemented yet"));
}

}  // namespace zorv::embedder::api
