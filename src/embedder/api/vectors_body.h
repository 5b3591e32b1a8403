#pragma once
// "vectors.add" and "vectors.search" requests read straight from the HTTP body. Their bodies are
// megabytes of numbers, which a general JSON tree parses slowly; this reader (simdjson, numbers
// through fast_float) accepts only the common well-formed shape and builds the typed parameters
// directly. Anything else (another method, a wrong type, a missing, unknown or repeated member,
// a number the handlers refuse, invalid JSON) is declined, and the body then takes the general
// path, whose answers are the service's answers for every input.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "embedder/rpc.h"
#include "embedder/state.h"
#include "embedder/storage/collection.h"

namespace zorv::embedder::api {

// The parameters of "vectors.add" once read: every entry well typed, the namespace resolved.
struct VectorsAddParams {
  std::vector<storage::RawVector> entries;
  std::string ns;
};

// The parameters of "vectors.search" once read.
struct VectorsSearchParams {
  std::vector<float> vector;
  std::uint64_t top_k = 10;
  std::string ns;
  // Given by name only; bodies with them take the general path.
  std::optional<retrieval::Where> where;
  std::optional<float> min_score;
};

struct VectorsRequest {
  Json id;
  std::string method;
  std::variant<VectorsAddParams, VectorsSearchParams> params;
};

// Reads a JSON-RPC request body of "vectors.add" or "vectors.search"; nullopt declines it. The
// parameters equal what the general path reads from the same body, bit for bit. `body` may grow
// its capacity (the parser reads a few bytes of padding past the end).
std::optional<VectorsRequest> read_vectors_request(std::string& body);

// "vectors.add" and "vectors.search" on parameters already read (by their handlers, or from the
// body by `read_vectors_request`), and the dispatcher of such a request.
// The parameters must outlive the call (callers await it at once).
boost::asio::awaitable<RpcResult> vectors_add(AppState& state, const VectorsAddParams& params);
boost::asio::awaitable<RpcResult> vectors_search(AppState& state,
                                                 const VectorsSearchParams& params);
boost::asio::awaitable<RpcResult> dispatch_vectors(AppState& state, const VectorsRequest& request);

}  // namespace zorv::embedder::api
