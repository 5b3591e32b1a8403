#include "embedder/retrieval/fusion.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace zorv::embedder::retrieval {
namespace {

// Maps a side's scores onto [0, 1]: its best candidate to 1, its worst to 0.
struct MinMax {
  float low = 0.0f;
  float span = 0.0f;

  explicit MinMax(std::span<const Hit> hits) {
    if (hits.empty()) return;
    auto [lo, hi] = std::minmax_element(
        hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score < b.score; });
    low = lo->score;
    span = hi->score - lo->score;
  }
  float operator()(float score) const { return span > 0.0f ? (score - low) / span : 1.0f; }
};

// Maps keyword scores onto (0, 1]: its best candidate to 1, the others by their share of it. A
// keyword score is 0 exactly where no query word matched, so every candidate keeps a weight
// above that of a document the keywords did not find.
struct ShareOfBest {
  float best = 0.0f;

  explicit ShareOfBest(std::span<const Hit> hits) {
    for (const Hit& hit : hits) best = std::max(best, hit.score);
  }
  float operator()(float score) const { return best > 0.0f ? score / best : 1.0f; }
};

}  // namespace

std::vector<FusedHit> fuse(std::span<const Hit> dense, std::span<const Hit> keyword, float alpha,
                           std::size_t top_k) {
  const MinMax dense_norm(dense);
  const ShareOfBest keyword_norm(keyword);
  std::vector<FusedHit> fused;
  fused.reserve(dense.size() + keyword.size());
  // Position in `fused` by id; the keys view the ids of the input lists, which outlive the call.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(dense.size() + keyword.size());
  for (const Hit& hit : dense) {
    if (!at.emplace(hit.id, fused.size()).second) continue;
    FusedHit out{hit, hit.score, std::nullopt};
    out.hit.score = alpha * dense_norm(hit.score);
    fused.push_back(std::move(out));
  }
  for (const Hit& hit : keyword) {
    const float part = (1.0f - alpha) * keyword_norm(hit.score);
    auto [it, fresh] = at.emplace(hit.id, fused.size());
    if (!fresh) {
      FusedHit& known = fused[it->second];
      if (known.keyword) continue;  // a repeated id: its first entry counts
      known.keyword = hit.score;
      known.hit.score += part;
      if (!known.hit.metadata) known.hit.metadata = hit.metadata;
      continue;
    }
    FusedHit out{hit, std::nullopt, hit.score};
    out.hit.score = part;
    fused.push_back(std::move(out));
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const FusedHit& a, const FusedHit& b) { return a.hit.score > b.hit.score; });
  if (fused.size() > top_k) fused.resize(top_k);
  return fused;
}

}  // namespace zorv::embedder::retrieval
