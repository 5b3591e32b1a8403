#pragma once
// The documents the service serves unchanged, embedded into the program at build time from the
// files beside this header.

#include <string_view>

namespace zorv::server::assets {

// GET "/openrpc.json": the OpenRPC description of the JSON-RPC API.
std::string_view openrpc_json();
// GET "/.well-known/zorvservice.json": the discovery document.
std::string_view discovery_json();
// GET "/favicon.svg".
std::string_view favicon_svg();

}  // namespace zorv::server::assets
