/*
 * Scores candidates in two passes over word hashes. The first pass reduces every text to its
 * length, term counts and pair hits, and adds up the document frequencies and total length of the
 * set. The second turns those into scores, which has to wait because IDF and average length depend
 * on all candidates. Words are compared by hash, not by spelling, so the query and the texts must
 * be hashed with the same seed.
 */
#include "embedderd/reranker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "embedderd/feature_hash.h"
#include "embedderd/text_words.h"

namespace zorv::embedderd {
namespace {

constexpr std::uint32_t kRerankWordKind = 11;

// Like the embedding model, the reranker reads at most the first MiB of a text.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

std::vector<std::uint64_t> word_hashes(std::string_view text, WordList& words) {
  split_words(text.substr(0, kMaxTextBytes), words);
  std::vector<std::uint64_t> hashes(words.size());
  const std::uint64_t seed = kind_seed(kRerankWordKind);
  for (std::size_t i = 0; i < words.size(); ++i) hashes[i] = hash_units(seed, words[i]);
  return hashes;
}

// What one candidate contributes: its length, the frequency of each distinct query term and
// which query word pairs it holds in order.
struct CandidateStats {
  std::size_t length = 0;
  std::vector<std::uint32_t> term_freq;
  std::vector<bool> pair_found;
};

}  // namespace

std::vector<RerankScore> rerank(std::string_view query, std::span<const std::string_view> texts,
                                std::optional<std::size_t> top_k,
                                const RerankParameters& parameters) {
  WordList words;
  const std::vector<std::uint64_t> query_words = word_hashes(query, words);

  // Distinct query terms, and each query word's term number.
  std::unordered_map<std::uint64_t, std::size_t> term_of;
  std::vector<std::size_t> query_terms(query_words.size());
  for (std::size_t i = 0; i < query_words.size(); ++i) {
    // The size is read before the insertion, so a new word takes the next free number and a
    // repeated word keeps its first one. The query "new york new" gives query_terms 0, 1, 0 with
    // two terms and two pairs.
    auto [it, inserted] = term_of.try_emplace(query_words[i], term_of.size());
    query_terms[i] = it->second;
  }
  const std::size_t term_count = term_of.size();
  // The empty case is split off because size() - 1 would wrap around to a huge unsigned count.
  const std::size_t pair_count = query_words.empty() ? 0 : query_words.size() - 1;

  std::vector<CandidateStats> stats(texts.size());
  std::vector<std::uint32_t> doc_freq(term_count, 0);
  double total_length = 0.0;
  for (std::size_t d = 0; d < texts.size(); ++d) {
    CandidateStats& st = stats[d];
    std::vector<std::uint64_t> doc = word_hashes(texts[d], words);
    st.length = doc.size();
    total_length += static_cast<double>(doc.size());
    st.term_freq.assign(term_count, 0);
    st.pair_found.assign(pair_count, false);
    // Without query terms only the length is recorded, and the candidate later scores 0.
    if (term_count == 0) continue;
    std::vector<std::size_t> doc_terms(doc.size(), term_count);  // term_count: not a query term
    for (std::size_t p = 0; p < doc.size(); ++p) {
      auto it = term_of.find(doc[p]);
      if (it == term_of.end()) continue;
      doc_terms[p] = it->second;
      ++st.term_freq[it->second];
    }
    // A candidate counts once per term however often it repeats the term.
    for (std::size_t t = 0; t < term_count; ++t) doc_freq[t] += st.term_freq[t] > 0 ? 1 : 0;
    // A pair needs two neighbouring positions. Words outside the query hold term_count, which
    // equals no term number, so a foreign word in between breaks the pair.
    for (std::size_t q = 0; q < pair_count; ++q) {
      for (std::size_t p = 1; p < doc.size() && !st.pair_found[q]; ++p) {
        st.pair_found[q] = doc_terms[p - 1] == query_terms[q] && doc_terms[p] == query_terms[q + 1];
      }
    }
  }

  const auto n = static_cast<double>(texts.size());
  // When every text is empty the average would be 0, and the length ratio below would be 0 / 0.
  const double avg_length = texts.empty() || total_length == 0.0 ? 1.0 : total_length / n;
  std::vector<double> idf(term_count);
  for (std::size_t t = 0; t < term_count; ++t) {
    double df = doc_freq[t];
    // Adding 1 inside the logarithm keeps the weight positive even for a term that all candidates
    // hold. With n = 4, df = 4 gives ln(1.11) = 0.105 and df = 1 gives ln(3.33) = 1.204.
    idf[t] = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }

  std::vector<RerankScore> scores(texts.size());
  for (std::size_t d = 0; d < texts.size(); ++d) {
    const CandidateStats& st = stats[d];
    // Long texts get a larger norm and so gain less per hit. With the default parameters a text of
    // average length has norm 1.2, and one twice as long has 1.2 * (0.25 + 1.5) = 2.1.
    double norm = parameters.k1 *
                  (1.0 - parameters.b + parameters.b * static_cast<double>(st.length) / avg_length);
    double score = 0.0;
    for (std::size_t t = 0; t < term_count; ++t) {
      double tf = st.term_freq[t];
      // Skipping absent terms also avoids 0 / 0 when k1 is 0.
      if (tf > 0) score += idf[t] * tf * (parameters.k1 + 1.0) / (tf + norm);
    }
    for (std::size_t q = 0; q < pair_count; ++q) {
      if (st.pair_found[q]) {
        score += parameters.phrase_bonus * 0.5 * (idf[query_terms[q]] + idf[query_terms[q + 1]]);
      }
    }
    scores[d] = RerankScore{d, static_cast<float>(score)};
  }

  std::stable_sort(scores.begin(), scores.end(),
                   [](const RerankScore& a, const RerankScore& b) { return a.score > b.score; });
  if (top_k && *top_k < scores.size()) scores.resize(*top_k);
  return scores;
}

}  // namespace zorv::embedderd
