#pragma once
// The semantic embedding model: word vectors blended with the hashed lexical features.
//
// The first components of a vector (as many as the word vectors have) hold the semantic part: the
// mean of the text's word vectors, each weighted by its smooth inverse frequency a / (a + p(w)),
// where p(w) is estimated from the word's frequency rank by Zipf's law, so that frequent words
// count little; the common component of the word vectors is then removed and the part scaled to
// unit length. The remaining components hold the hashed lexical embedding of the same text
// (hashed_lexical_model.h), so that exact names, numbers and rare words still match. The two
// parts are weighted so that the cosine of two vectors is
//   share * semantic cosine + (1 - share) * lexical cosine,
// and the whole vector has unit length. Words are those of text_words.h (lower-cased, accents
// folded, punctuation separates); a word without a vector (unknown, or not plain ASCII letters
// and digits) adds nothing to the semantic part, and a text without known words is embedded by
// its lexical part alone. Deterministic: fixed-order float arithmetic with exact operations only.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "embedderd/embedding_model.h"
#include "embedderd/hashed_lexical_model.h"
#include "embedderd/word_vectors.h"

namespace zorv::embedderd {

struct SemanticBlend {
  // Part of the cosine that comes from the semantic components (chosen on TriviaQA, see
  // bench/embedderd/retrieval_quality.cpp).
  float share = 0.3F;
  // The a of the smooth-inverse-frequency weight.
  float sif_a = 3e-3F;
  bool remove_common = true;
};

class SemanticModel final : public EmbeddingModel {
 public:
  SemanticModel(std::shared_ptr<const WordVectors> vectors, SemanticBlend blend = {},
                LexicalWeights lexical = {});

  std::string_view name() const override { return "zorv-semantic-blend-v1"; }
  // The name and the fingerprint of the word vector file, e.g.
  // "zorv-semantic-blend-v1+wv:0123456789abcdef".
  std::string identity() const override;
  std::size_t dimensions(protocol::QualityLevel quality) const override;
  void embed(std::string_view text, protocol::QualityLevel quality,
             std::span<float> out) const override;

  // The same embedding for an explicit dimension count; counts below twice the word vector
  // length get the lexical embedding alone.
  void embed_dims(std::string_view text, std::span<float> out) const;

  // The unit semantic part alone (word vector length), all zeros without known words.
  void embed_semantic(std::string_view text, std::span<float> out) const;

  const WordVectors& vectors() const { return *vectors_; }

 private:
  std::shared_ptr<const WordVectors> vectors_;
  SemanticBlend blend_;
  // Per word: its smooth-inverse-frequency weight times the int8 step of its vector.
  std::vector<float> word_weights_;
  HashedLexicalModel lexical_;
};

}  // namespace zorv::embedderd
