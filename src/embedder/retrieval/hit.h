#pragma once
// One search result of the index: the document id, its score and a copy of its metadata.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zorv::embedder::retrieval {

struct Hit {
  std::string id;
  float score = 0.0f;
  std::optional<nlohmann::json> metadata;

  friend bool operator==(const Hit&, const Hit&) = default;
};

}  // namespace zorv::embedder::retrieval
