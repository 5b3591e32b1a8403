#pragma once
// The records that the RPC methods exchange about documents: a document as callers send it, and
// one search or rerank result.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "embedder/retrieval/hit.h"

namespace zorv::embedder::storage {

// A document as callers send it. Absent or null metadata means none.
struct Doc {
  std::string id;
  std::string text;
  std::optional<nlohmann::json> metadata;

  friend bool operator==(const Doc&, const Doc&) = default;
};

// One search or rerank result: id, score and a copy of the document's metadata.
using Hit = retrieval::Hit;

// Reads a Doc from an object {"id", "text", "metadata"?} (other members ignored) or an array
// [id, text, metadata?]. The error message describes what did not fit, e.g.
// "missing field `text`" or "invalid type: integer `5`, expected a string".
Result<Doc> doc_from_json(const nlohmann::json& value);
// Reads a list of Docs; anything but an array is refused ("invalid type: null, expected a
// sequence").
Result<std::vector<Doc>> docs_from_json(const nlohmann::json& value);

// {"id", "metadata"?, "score"}: the score written in its shortest 32-bit form, null when it is
// not finite; "metadata" only when present.
nlohmann::json hit_to_json(const Hit& hit);

}  // namespace zorv::embedder::storage
