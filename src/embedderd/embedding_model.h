#pragma once
// The interface every embedding model of the daemon implements. The HTTP front only sees this,
// so further models (a local transformer, a remote embedding server) can join without touching it.
//
// Thread safety: `embed` is called from many threads at once and must be safe for that.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "protocol/quality.h"

namespace zorv::embedderd {

using protocol::QualityLevel;

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  // A short stable name reported in answers and on /health.
  virtual std::string_view name() const = 0;

  // The name plus whatever else decides the vectors (the weights a model was loaded from), so
  // that two daemons give the same identity exactly when they give the same vectors. Clients
  // record it beside the vectors they keep, and notice when it changes.
  virtual std::string identity() const { return std::string(name()); }

  // The vector length of a quality level.
  virtual std::size_t dimensions(protocol::QualityLevel quality) const = 0;

  // Writes the embedding of `text` into `out`, whose size is `dimensions(quality)`: a unit
  // vector, or all zeros when the text has no features. Never fails; any bytes are accepted.
  virtual void embed(std::string_view text, protocol::QualityLevel quality,
                     std::span<float> out) const = 0;
};

}  // namespace zorv::embedderd
