#pragma once
// The built-in reranker: scores each candidate text against a query with BM25 computed over the
// candidate set (term and document frequencies of the candidates themselves), plus a bonus for
// every pair of adjacent query words that appears in the same order in the candidate.
// Words are normalised as for embedding (text_words.h).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::embedderd {

struct RerankParameters {
  double k1 = 1.2;
  double b = 0.75;
  // Bonus per query word pair found in order, times the mean IDF of the two words.
  double phrase_bonus = 0.5;
};

struct RerankScore {
  std::size_t index = 0;  // position of the candidate in the caller's list
  float score = 0.0F;
};

// Scores every candidate, sorts by descending score (equal scores keep the caller's order) and
// keeps the first `top_k` when given.
std::vector<RerankScore> rerank(std::string_view query, std::span<const std::string_view> texts,
                                std::optional<std::size_t> top_k,
                                const RerankParameters& parameters = {});

}  // namespace zorv::embedderd
