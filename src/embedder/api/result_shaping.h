#pragma once
// The parameters that filter and shape a search's results beyond the ranking: `where` (a metadata
// expression), `min_score`, `max_per` and `diversity`, read with the messages callers see.
// "search" takes all four, "vectors.search" the first two, "index.count" and
// "index.delete_where" `where`.

#include <cstddef>
#include <optional>
#include <string>

#include "embedder/retrieval/where.h"
#include "embedder/rpc.h"

namespace zorv::embedder::api {

// At most `count` hits per value of the metadata key at `path`.
struct MaxPer {
  std::string path;
  std::size_t count = 1;
};

struct ResultShaping {
  std::optional<retrieval::Where> where;  // none: no condition (an empty expression reads so)
  std::optional<float> min_score;
  std::optional<MaxPer> max_per;
  std::optional<float> diversity;  // MMR's lambda, in (0, 1]

  const retrieval::Where* where_or_null() const { return where ? &*where : nullptr; }
  // Whether the hits are chosen from a deeper candidate list than top_k.
  bool diversifies() const { return max_per.has_value() || diversity.has_value(); }
};

// Each reader takes the parameter's value (nullptr: not given) and fails with the complete
// −32602 message. A `where` error names the place in the expression ("where.$or[1].year.$gt:
// expected a number or a string").
std::expected<std::optional<retrieval::Where>, RpcError> read_where(const Json* value);
std::expected<std::optional<float>, RpcError> read_min_score(const Json* value);
std::expected<std::optional<MaxPer>, RpcError> read_max_per(const Json* value);
std::expected<std::optional<float>, RpcError> read_diversity(const Json* value);

}  // namespace zorv::embedder::api
