#pragma once
// "health" read straight from the HTTP body and answered without a JSON tree: the call that
// monitors make many times a second, where the tree, its allocations and its writer cost more
// than everything else the service does for it. Only the common well-formed shape is taken: an
// object with "jsonrpc" (a string), "method": "health", "id", and an optional "params" that is
// null, [] or {}, each once, nothing unknown, nothing after it. Any other body is declined and
// takes the general path, which answers every body the same way.

#include <optional>
#include <string>

#include "embedder/state.h"

namespace zorv::embedder::api {

// The response body of a "health" call in its common shape, or nullopt. `body` may grow its
// capacity (the parser reads a few bytes of padding past the end).
std::optional<std::string> answer_plain_health(AppState& state, std::string& body);

}  // namespace zorv::embedder::api
