// "cache.stats" and "cache.clear".

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {
namespace {

constexpr double kBytesPerMb = 1048576.0;

}  // namespace

boost::asio::awaitable<RpcResult> handle_cache_stats(AppState& state, const Json&) {
  // Counting reads the cache's database: off the event loop.
  co_return co_await run_blocking(state, [&] {
    const std::uint64_t bytes = state.cache().size_bytes();
    const auto counters = state.cache().counters();
    // Hits, misses and evictions since start; the limit in MiB (0: none).
    return Json{{"count", state.cache().count()},
                {"evictions", counters.evictions},
                {"hits", counters.hits},
                {"limit_mb", static_cast<double>(state.cache().max_bytes()) / kBytesPerMb},
                {"misses", counters.misses},
                {"size_bytes", bytes},
                {"size_mb", static_cast<double>(bytes) / kBytesPerMb}};
  });
}

boost::asio::awaitable<RpcResult> handle_cache_clear(AppState& state, const Json&) {
  // The number reported is what the clearing transaction removed, so entries written between a
  // count and the clear are not misreported.
  auto removed = co_await run_bulk(state, [&] { return state.cache().clear(); });
  if (!removed) {
    co_return std::unexpected(
        RpcError::failed("Failed to clear cache: " + removed.error().chain()));
  }
  co_return Json{{"cleared", true}, {"entries_removed", *removed}};
}

}  // namespace zorv::embedder::api
