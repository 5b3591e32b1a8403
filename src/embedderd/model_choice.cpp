/*
 * An unreadable vector file is not fatal here: its error chain becomes the reason text, and a
 * usable model pointer is returned on all three paths.
 */
#include "embedderd/model_choice.h"

#include "embedderd/hashed_lexical_model.h"
#include "embedderd/semantic_model.h"
#include "embedderd/word_vectors.h"

namespace zorv::embedderd {

ModelChoice choose_model(const std::string& path) {
  if (path.empty()) return {std::make_shared<HashedLexicalModel>(), {}};
  auto vectors = WordVectors::open(path);
  if (!vectors) return {std::make_shared<HashedLexicalModel>(), vectors.error().chain()};
  return {std::make_shared<SemanticModel>(*vectors), {}};
}

}  // namespace zorv::embedderd
