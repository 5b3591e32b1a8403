#pragma once
// The built-in embedding model: a hashed lexical embedding that needs no weights.
//
// A text is split into normalised words (text_words.h). Its features are the words, the pairs of
// adjacent words, and the character n-grams of every word framed by boundary marks ("<cat>" gives
// "<ca", "cat", "at>", "<cat", ...). Each feature kind has its own weight, stop words count
// little, a feature seen c times weighs (1 + ln c) times its base weight, and every feature is
// hashed with a fixed hash to one dimension and a sign. The sum is scaled to unit length.
// The result depends on nothing but the text and the dimension count: it is the same on every
// machine and in every run. Very long texts are read up to kMaxTextBytes, and their distinct
// features are counted in batches of at most kMaxDistinctFeatures (memory stays bounded).

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "embedderd/embedding_model.h"

namespace zorv::embedderd {

// Base weights of the feature kinds, tuned for question/answer retrieval (see the retrieval
// quality tool under bench/embedderd).
struct LexicalWeights {
  float word = 1.0F;
  float bigram = 0.4F;
  // Character n-grams of length 3, 4 and 5 (boundary marks included); a zero weight skips that
  // length. 5-grams add nothing measurable over 3- and 4-grams and cost a third more time.
  std::array<float, 3> ngram = {0.8F, 0.6F, 0.0F};
  // Factor applied to every feature of a stop word (and to a pair of two stop words).
  float stop_word = 0.15F;
};

class HashedLexicalModel final : public EmbeddingModel {
 public:
  // Only the first this many bytes of a text are read, as neural models read only their first
  // tokens; it bounds the time and memory one text can take.
  static constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxDistinctFeatures = std::size_t{1} << 18;

  explicit HashedLexicalModel(LexicalWeights weights = {}) : weights_(weights) {}

  std::string_view name() const override { return "zorv-hashed-lexical-v1"; }
  std::size_t dimensions(protocol::QualityLevel quality) const override;
  void embed(std::string_view text, protocol::QualityLevel quality,
             std::span<float> out) const override;

  // The same embedding for an explicit dimension count (any positive number).
  void embed_dims(std::string_view text, std::span<float> out) const;

  const LexicalWeights& weights() const { return weights_; }

 private:
  LexicalWeights weights_;
};

}  // namespace zorv::embedderd
