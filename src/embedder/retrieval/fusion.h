#pragma once
// Hybrid ranking: the candidates of the vector scan and of the keyword index fused into one list.
//
// Each side's scores are brought to [0, 1]: the dense side's by min-max normalisation over its
// candidates (every document has a dense score, so one below the worst candidate counts 0), the
// keyword side's as their share of its best (BM25 is 0 where no query word matched, so each
// keyword candidate keeps a weight above 0). A side whose candidates all score the same gives
// each of them 1. A document's fused score is alpha * dense + (1 - alpha) * keyword, a side that
// did not find it adding 0. So alpha = 1
// ranks by the vectors alone and alpha = 0 by the keywords alone, each side's own order kept.
// Equal fused scores keep the order in which the documents were first seen: the dense
// candidates in their order, then the keyword candidates not among them.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "embedder/retrieval/hit.h"

namespace zorv::embedder::retrieval {

struct FusedHit {
  Hit hit;                       // score: the fused score
  std::optional<float> dense;    // the side's own score, when that side found the document
  std::optional<float> keyword;  //
};

// The best `top_k` of the union of both candidate lists (each best first, ids unique within a
// list). The metadata of a document comes from whichever list has it.
std::vector<FusedHit> fuse(std::span<const Hit> dense, std::span<const Hit> keyword, float alpha,
                           std::size_t top_k);

}  // namespace zorv::embedder::retrieval
