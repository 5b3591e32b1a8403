#pragma once
// Chooses the daemon's embedding model at start-up: the semantic model when its word vector file
// opens and checks out, otherwise the lexical model together with the reason.

#include <memory>
#include <string>

#include "embedderd/embedding_model.h"

namespace zorv::embedderd {

struct ModelChoice {
  std::shared_ptr<const EmbeddingModel> model;
  // Why the lexical model runs instead of the semantic one; empty when the semantic model runs
  // or no word vector file was asked for.
  std::string fallback_reason;
};

// `path` names the word vector file; an empty path asks for the lexical model.
ModelChoice choose_model(const std::string& path);

}  // namespace zorv::embedderd
