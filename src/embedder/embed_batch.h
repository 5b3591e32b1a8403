#pragma once
// Embedding a batch of texts through the cache and the daemon, with the cache write of the new
// vectors kept apart, so that a caller can run it beside its own use of the vectors.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "embedder/rpc.h"
#include "embedder/state.h"
#include "embedder/storage/embedding_cache.h"
#include "protocol/quality.h"

namespace zorv::embedder {

// Vectors for a batch of texts, with the entries still to be written to the cache: views into
// `vectors` and into the texts the batch was made from, valid while both live.
struct EmbeddedBatch {
  Vectors vectors;
  std::vector<storage::CacheEntry> to_cache;
  // The identity of the model that made the vectors (empty: unknown), for the cache write.
  std::string model;
};

// One vector per text, in input order: cache hits as stored, misses from one daemon call. The
// misses' vectors of the level's length with finite components are listed in `to_cache`; the
// others are returned as received. Errors are -32000 with the daemon's failure text. The cache is
// read on the blocking pool and the answer decoded on the bulk pool. Vectors of two models are
// never mixed: when the daemon answers with another model than the cache's, the cache is emptied
// and the texts it had answered are embedded again.
boost::asio::awaitable<std::expected<EmbeddedBatch, RpcError>> embed_batch(
    AppState& state, const std::vector<std::string>& texts, protocol::QualityLevel quality);

// The vectors of `AppState::embed_cached` handed to `use`, which runs on the bulk pool beside the
// cache write of the new vectors instead of after it (storing a batch and caching its vectors are
// writes to two independent files); answers once both are done, with `use`'s result.
boost::asio::awaitable<std::expected<Status, RpcError>> embed_cached_then(
    AppState& state, const std::vector<std::string>& texts, protocol::QualityLevel quality,
    const std::function<Status(const Vectors&)>& use);

}  // namespace zorv::embedder
