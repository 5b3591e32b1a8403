#pragma once
// The JSON Lines form of a namespace's documents that `export` writes and `import` reads: one
// object per line, {"id": "...", "text": "...", "metadata": {...}, "vector": [...]}, with
// "metadata" only for documents that have some and "vector" only when exported with vectors.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::cli {

struct TransferDoc {
  std::string id;
  std::string text;
  std::optional<nlohmann::json> metadata;  // an object
  std::optional<std::vector<double>> vector;
};

// What `import` takes from the line: with `with_vectors` the "vector" is required (a non-empty
// list of finite numbers), otherwise it is ignored. Errors name the member that is wrong.
Result<TransferDoc> parse_transfer_line(std::string_view line, bool with_vectors);

// The line for a document as "index.list" answers it (without the line's end).
std::string transfer_line(const nlohmann::json& listed);

}  // namespace zorv::cli
