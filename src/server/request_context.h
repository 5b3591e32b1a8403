#pragma once
// The request-context headers callers may send: "x-zorv-context", "x-zorv-claims" and
// "x-forwarded-prefix". They are read for every RPC and MCP request and have no further effect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::server {

struct RequestContext {
  std::uint64_t context_id = 0;
  std::optional<std::string> claims;
  std::optional<std::string> forwarded_prefix;
};

// Visible ASCII (and tab) only: header values that are not are treated as absent.
bool is_visible_ascii(std::string_view value);

// Decimal with an optional leading "+"; anything else, an out-of-range value or absence gives 0.
std::uint64_t parse_context_id(std::optional<std::string_view> value);

}  // namespace zorv::server
