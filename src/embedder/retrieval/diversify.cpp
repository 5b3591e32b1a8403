/*
 * Thins or reorders a ranked candidate list and gives back positions into it. mmr_order normalises
 * the scores, computes each vector's length once, then picks greedily, refreshing after each pick
 * the similarity penalty of the candidates still waiting. limit_per_value walks the list once,
 * turns the value found at the path into text through canonical, and counts repeats of that text
 * in a hash map. Neither function keeps state between calls.
 */
#include "embedder/retrieval/diversify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>

#include "embedder/retrieval/where.h"

namespace zorv::embedder::retrieval {
namespace {

double norm(const std::vector<float>& v) {
  double sum = 0.0;
  for (const float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Vectors that are empty, of different sizes or of zero length give 0, which also keeps the
// division away from 0 / 0.
double cosine(const std::vector<float>& a, double norm_a, const std::vector<float>& b,
              double norm_b) {
  if (a.empty() || a.size() != b.size() || norm_a == 0.0 || norm_b == 0.0) return 0.0;
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot / (norm_a * norm_b);
}

// `path` split at '.' into the form the where expressions resolve.
Where::Path path_of(std::string_view path) {
  Where::Path out;
  for (;;) {
    const auto dot = path.find('.');
    // With no dot left, dot is npos and substr takes the whole rest, so a.b gives a and b, and an
    // empty path gives one empty segment.
    out.segments.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

// One text per JSON value such that equal values (numbers compared as numbers) give equal texts.
void canonical(const nlohmann::json& value, std::string& out) {
  if (value.is_number()) {
    // Integers and floats of equal value alike (-0 as 0); the letter keeps them apart from the
    // strings, which are written quoted.
    const double d = value.get<double>();
    char exact[40];
    std::snprintf(exact, sizeof exact, "n%a", d == 0.0 ? 0.0 : d);
    out += exact;
  } else if (value.is_array()) {
    out += '[';
    for (const auto& item : value) {
      canonical(item, out);
      out += ',';
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    // The library's default object type iterates in key order, so two objects with the same
    // members give the same text whatever order they were written in.
    for (const auto& [key, item] : value.items()) {
      out += nlohmann::json(key).dump();
      out += ':';
      canonical(item, out);
      out += ',';
    }
    out += '}';
  } else {
    out += value.dump();
  }
}

}  // namespace

std::vector<std::size_t> mmr_order(std::span<const float> scores,
                                   std::span<const std::vector<float>> vectors, float lambda,
                                   std::size_t k) {
  const std::size_t n = scores.size();
  k = std::min(k, n);
  std::vector<std::size_t> picked;
  picked.reserve(k);
  if (k == 0) return picked;
  const auto [low, high] = std::minmax_element(scores.begin(), scores.end());
  const double spread = static_cast<double>(*high) - *low;
  std::vector<double> relevance(n);
  std::vector<double> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Scores 0.95, 0.80 and 0.20 become 1, 0.8 and 0.
    relevance[i] = spread > 0.0 ? (static_cast<double>(scores[i]) - *low) / spread : 1.0;
    norms[i] = norm(vectors[i]);
  }
  // Each candidate's largest similarity to the picked ones, kept up to date as they are picked.
  std::vector<double> closest(n, -std::numeric_limits<double>::infinity());
  std::vector<bool> taken(n, false);
  for (std::size_t round = 0; round < k; ++round) {
    std::size_t best = n;
    double best_value = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      // Before any pick, closest is still minus infinity, and with lambda 1 the product 0 *
      // infinity would be NaN; the first round therefore goes by relevance alone.
      const double penalty = round == 0 ? 0.0 : closest[i];
      const double value = lambda * relevance[i] - (1.0 - lambda) * penalty;
      if (best == n || value > best_value) {
        best = i;
        best_value = value;
      }
    }
    taken[best] = true;
    picked.push_back(best);
    for (std::size_t i = 0; i < n; ++i) {
      if (!taken[i]) {
        closest[i] = std::max(closest[i], cosine(vectors[i], norms[i], vectors[best], norms[best]));
      }
    }
  }
  return picked;
}

std::vector<std::size_t> limit_per_value(std::span<const std::optional<nlohmann::json>> metadata,
                                         std::string_view path, std::size_t count, std::size_t k) {
  const Where::Path where = path_of(path);
  std::vector<std::size_t> kept;
  std::unordered_map<std::string, std::size_t> seen;
  std::string key;
  for (std::size_t i = 0; i < metadata.size() && kept.size() < k; ++i) {
    const nlohmann::json* value = metadata[i] ? Where::resolve(where, &*metadata[i]) : nullptr;
    if (value != nullptr) {
      key.clear();
      canonical(*value, key);
      // With count 1, the first holder brings its counter to 1 and stays, the second brings it to
      // 2 and is skipped.
      if (++seen[key] > count) continue;
    }
    kept.push_back(i);
  }
  return kept;
}

}  // namespace zorv::embedder::retrieval
