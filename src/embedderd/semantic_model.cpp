/*
 * Builds a text's vector from two sources: a weighted sum of word vectors at the front and hashed
 * lexical features behind it. The constructor works out one weight per vocabulary word, so
 * embedding needs only a lookup and a scaled addition for each word. embed limits the output to
 * the length of the quality level and passes it to embed_dims, which calls embed_semantic and the
 * lexical model, or the lexical model alone for short outputs. The semantic step keeps its working
 * buffers per thread, so concurrent calls on one model do not share them.
 */
#include "embedderd/semantic_model.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "embedderd/text_words.h"

namespace zorv::embedderd {
namespace {

// ln(vocabulary size) + Euler's constant: the harmonic number that normalises Zipf's law over
// the source vocabulary of about 341,000 words.
constexpr float kZipfNorm = 13.318F;
constexpr std::size_t kMaxWordBytes = 64;

struct Scratch {
  WordList words;
  std::string ascii;
  std::vector<float> sum;
};

// Buffers keep their capacity between calls. Every call on a thread gets the same object, so its
// contents last only until the next embed_semantic there.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The word as the vocabulary spells it, or false when it cannot be in the vocabulary.
bool to_ascii(std::span<const char32_t> word, std::string& out) {
  // The size counts code points, which equals bytes for the words that pass, since units from 0x80
  // up are refused below.
  if (word.size() > kMaxWordBytes) return false;
  out.clear();
  for (char32_t unit : word) {
    if (unit >= 0x80) return false;
    out.push_back(static_cast<char>(unit));
  }
  return true;
}

// A zero vector gets the factor 0 instead of a division by zero, so it stays all zeros.
float unit_scale(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return sum > 0.0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0F;
}

}  // namespace

std::string SemanticModel::identity() const {
  return std::string(name()) + "+wv:" + vectors_->fingerprint();
}

SemanticModel::SemanticModel(std::shared_ptr<const WordVectors> vectors, SemanticBlend blend,
                             LexicalWeights lexical)
    : vectors_(std::move(vectors)), blend_(blend), lexical_(lexical) {
  word_weights_.resize(vectors_->size());
  for (std::uint32_t i = 0; i < vectors_->size(); ++i) {
    // p(w) = 1 / ((rank + 1) * H); weight = a / (a + p(w)).
    float probability = 1.0F / (static_cast<float>(vectors_->rank(i) + 1) * kZipfNorm);
    // Rank 0 gives p = 0.075 and a weight near 0.038 with the default a; rank 999 gives p =
    // 0.000075 and about 0.98. Folding in the scale here lets embed_semantic sum the raw int8
    // codes.
    word_weights_[i] = blend_.sif_a / (blend_.sif_a + probability) * vectors_->scale(i);
  }
}

std::size_t SemanticModel::dimensions(protocol::QualityLevel quality) const {
  return protocol::quality_dimensions(quality);
}

void SemanticModel::embed(std::string_view text, protocol::QualityLevel quality,
                          std::span<float> out) const {
  embed_dims(text, out.first(std::min(out.size(), dimensions(quality))));
}

void SemanticModel::embed_semantic(std::string_view text, std::span<float> out) const {
  const std::size_t dims = vectors_->dims();
  std::fill(out.begin(), out.end(), 0.0F);
  if (out.size() < dims) return;
  Scratch& s = scratch();
  // The cut may fall inside a multi-byte character; split_words then treats the leftover bytes as
  // a separator.
  split_words(text.substr(0, HashedLexicalModel::kMaxTextBytes), s.words);
  s.sum.assign(dims, 0.0F);
  bool any = false;
  for (std::size_t i = 0; i < s.words.size(); ++i) {
    if (!to_ascii(s.words[i], s.ascii)) continue;
    auto index = vectors_->find(s.ascii);
    if (!index) continue;
    const float weight = word_weights_[*index];
    auto codes = vectors_->codes(*index);
    for (std::size_t d = 0; d < dims; ++d) s.sum[d] += weight * static_cast<float>(codes[d]);
    any = true;
  }
  if (!any) return;
  if (auto common = vectors_->common(); common && blend_.remove_common) {
    // This relies on the common vector having unit length: for (1, 0) and a sum of (0.5, 0.2) the
    // projection is 0.5, which leaves (0, 0.2).
    float projection = 0.0F;
    for (std::size_t d = 0; d < dims; ++d) projection += s.sum[d] * (*common)[d];
    for (std::size_t d = 0; d < dims; ++d) s.sum[d] -= projection * (*common)[d];
  }
  float scale = unit_scale(s.sum);
  for (std::size_t d = 0; d < dims; ++d) out[d] = s.sum[d] * scale;
}

void SemanticModel::embed_dims(std::string_view text, std::span<float> out) const {
  const std::size_t semantic_dims = vectors_->dims();
  if (out.size() < 2 * semantic_dims) {
    lexical_.embed_dims(text, out);
    return;
  }
  auto semantic = out.first(semantic_dims);
  auto lexical = out.subspan(semantic_dims);
  embed_semantic(text, semantic);
  lexical_.embed_dims(text, lexical);
  // A dot product multiplies the factors of both vectors, so square roots are needed: sqrt(0.3) *
  // sqrt(0.3) gives the share of 0.3.
  const float semantic_weight = std::sqrt(blend_.share);
  const float lexical_weight = std::sqrt(1.0F - blend_.share);
  for (float& x : semantic) x *= semantic_weight;
  for (float& x : lexical) x *= lexical_weight;
  // One part may be all zeros (no known words, or no words at all): scale the rest to unit length.
  float scale = unit_scale(out);
  for (float& x : out) x *= scale;
}

}  // namespace zorv::embedderd
