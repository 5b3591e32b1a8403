/*
 * Turns a text into a hashed, signed sum of weighted features. embed_dims counts words and their
 * n-grams first, then word pairs from the hashes that pass kept; flush adds the counted features
 * into out, and scaling comes last. Working memory is one thread-local Scratch, so concurrent
 * calls on one model do not share it, but each call must reset what the previous text left.
 */
#include "embedderd/hashed_lexical_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "embedderd/feature_hash.h"
#include "embedderd/feature_table.h"
#include "embedderd/stop_words.h"
#include "embedderd/text_words.h"

namespace zorv::embedderd {
namespace {

enum FeatureKind : std::uint32_t { kWord = 1, kBigram = 2, kNgram = 3 };

constexpr std::size_t kMinNgram = 3;
constexpr std::size_t kMaxNgram = 5;
constexpr char32_t kWordStart = U'<';  // never part of a word, so the marks cannot collide
constexpr char32_t kWordEnd = U'>';

// Per-thread working memory, so that embedding a text allocates nothing in the steady state.
struct Scratch {
  WordList words;
  FeatureTable features;
  std::vector<std::uint64_t> word_hashes;
  std::vector<bool> word_is_stop;
  std::vector<char32_t> framed;
};

// 1 + ln(count), from exact IEEE operations only (frexp, +, *, /), so that the weight is
// bit-identical with every C library.
float sublinear_factor(std::uint32_t count) {
  if (count <= 1) return 1.0F;
  constexpr double kLn2 = 0.69314718055994530942;
  int exponent = 0;
  // For count 3 this is 0.75 * 2^2, so t is -1/7 and the result is 1 + 2 ln 2 + ln 0.75 = 2.0986.
  double mantissa = std::frexp(static_cast<double>(count), &exponent);  // in [0.5, 1)
  // ln(m) = 2 atanh((m - 1) / (m + 1)); |t| <= 1/3, so 20 odd terms are far below float accuracy.
  double t = (mantissa - 1.0) / (mantissa + 1.0);
  double t2 = t * t;
  double term = t;
  double series = 0.0;
  for (int k = 1; k < 40; k += 2) {
    series += term / k;
    term *= t2;
  }
  return static_cast<float>(1.0 + exponent * kLn2 + 2.0 * series);
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Each start position extends one running hash and finalises a copy for every wanted length, so
// longer n-grams reuse the work of shorter ones. With the default weights "cat" gives "<ca",
// "<cat", "cat", "cat>" and "at>".
void add_ngrams(const LexicalWeights& w, std::span<const char32_t> word, float factor, Scratch& s) {
  s.framed.clear();
  s.framed.push_back(kWordStart);
  s.framed.insert(s.framed.end(), word.begin(), word.end());
  s.framed.push_back(kWordEnd);
  const std::size_t len = s.framed.size();
  const std::uint64_t seed = kind_seed(kNgram);
  // Drops zero-weight lengths from the top: the default weights leave 4, and all zeros leave 2,
  // which adds nothing.
  std::size_t max_n = kMaxNgram;
  while (max_n >= kMinNgram && w.ngram[max_n - kMinNgram] == 0.0F) --max_n;
  for (std::size_t start = 0; start + kMinNgram <= len; ++start) {
    std::uint64_t h = seed;
    std::size_t stop = std::min(len, start + max_n);
    for (std::size_t end = start; end < stop; ++end) {
      h = fnv1a_step(h, static_cast<std::uint32_t>(s.framed[end]));
      std::size_t n = end - start + 1;
      if (n >= kMinNgram && w.ngram[n - kMinNgram] != 0.0F) {
        s.features.add(fmix64(h), w.ngram[n - kMinNgram] * factor);
      }
    }
  }
}

}  // namespace

std::size_t HashedLexicalModel::dimensions(protocol::QualityLevel quality) const {
  return protocol::quality_dimensions(quality);
}

void HashedLexicalModel::embed(std::string_view text, protocol::QualityLevel quality,
                               std::span<float> out) const {
  embed_dims(text, out.first(std::min(out.size(), dimensions(quality))));
}

void HashedLexicalModel::embed_dims(std::string_view text, std::span<float> out) const {
  std::fill(out.begin(), out.end(), 0.0F);
  // With zero dimensions hash_dimension would still return index 0, outside the span.
  if (out.empty()) return;
  Scratch& s = scratch();
  split_words(text.substr(0, kMaxTextBytes), s.words);
  s.features.clear();
  const std::size_t dims = out.size();
  // Counts restart after a flush: a feature seen twice in each of two batches weighs 2 (1 + ln 2),
  // not 1 + ln 4.
  auto flush = [&] {
    // First-seen order fixes the order of the float additions, and with it the exact bits of the
    // sum.
    s.features.for_each([&](const FeatureTable::Entry& e) {
      float weight = e.count == 1 ? e.weight : e.weight * sublinear_factor(e.count);
      out[hash_dimension(e.key, dims)] += hash_sign(e.key) * weight;
    });
    s.features.clear();
  };
  s.word_hashes.clear();
  s.word_is_stop.clear();

  const std::uint64_t word_seed = kind_seed(kWord);
  static const StopWordHashes stop_words(word_seed);
  for (std::size_t i = 0; i < s.words.size(); ++i) {
    auto word = s.words[i];
    std::uint64_t h = hash_units(word_seed, word);
    bool stop = stop_words.contains(h);
    float factor = stop ? weights_.stop_word : 1.0F;
    s.word_hashes.push_back(h);
    s.word_is_stop.push_back(stop);
    s.features.add(h, weights_.word * factor);
    // The table keeps a key's first weight, so an n-gram first met in a stop word stays at the
    // reduced weight when other words repeat it, until the next flush.
    add_ngrams(weights_, word, factor, s);
    if (s.features.size() >= kMaxDistinctFeatures) flush();
  }
  const std::uint64_t bigram_seed = kind_seed(kBigram);
  for (std::size_t i = 1; i < s.word_hashes.size(); ++i) {
    bool both_stop = s.word_is_stop[i - 1] && s.word_is_stop[i];
    float factor = both_stop ? weights_.stop_word : 1.0F;
    s.features.add(hash_pair(bigram_seed, s.word_hashes[i - 1], s.word_hashes[i]),
                   weights_.bigram * factor);
    if (s.features.size() >= kMaxDistinctFeatures) flush();
  }
  flush();

  double sum = 0.0;
  for (float x : out) sum += static_cast<double>(x) * x;
  // Without features, or if they cancel out, the zeros stay and the division by zero is avoided.
  if (sum <= 0.0) return;
  auto inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : out) x *= inv;
}

}  // namespace zorv::embedderd
