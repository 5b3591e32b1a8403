#pragma once
// Diverse result lists: Maximal Marginal Relevance over the hits' vectors, and a limit on how
// many hits may share one value of a metadata key. Both work on a ranked candidate list (best
// first) and return the positions of the hits to keep, in their new order.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::embedder::retrieval {

// Maximal Marginal Relevance: picks up to `k` of the candidates one at a time, each time the one
// with the highest lambda * relevance - (1 - lambda) * (its largest cosine similarity to the
// ones picked so far). Relevance is the score brought to [0, 1] over the candidates (min-max; all
// equal: 1), so that scores of any scale weigh against similarities alike. A candidate without a
// vector (empty) is similar to nothing. Equal values go to the earlier candidate, so lambda = 1
// keeps the candidates' own order.
// REQUIRES: scores.size() == vectors.size(); 0 < lambda <= 1.
std::vector<std::size_t> mmr_order(std::span<const float> scores,
                                   std::span<const std::vector<float>> vectors, float lambda,
                                   std::size_t k);

// The candidates in order, keeping at most `count` per value of the metadata key at `path`
// (split at '.', through objects only, as `where` paths), up to `k` of them. Values compare as
// JSON values (1 and 1.0 alike); a candidate without the key (or without metadata) is limited by
// nothing.
std::vector<std::size_t> limit_per_value(std::span<const std::optional<nlohmann::json>> metadata,
                                         std::string_view path, std::size_t count, std::size_t k);

}  // namespace zorv::embedder::retrieval
