#pragma once
// Reading one JSON-RPC 2.0 call of the daemon:
//   {"id":1,"jsonrpc":"2.0","method":"embed","params":{"quality":1,"texts":["..."]}}
//   {"id":1,"jsonrpc":"2.0","method":"rerank",
//    "params":{"docs":[{"id":"a","text":"..."}],"query":"...","top_k":5}}
// Members may come in any order; unknown members are ignored. The texts stay inside the parsed
// document, which the call owns, and are handed out as views.

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/quality.h"

namespace zorv::embedderd {

// JSON-RPC error codes the daemon answers with.
enum RpcCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
};

struct RpcFailure {
  int code = kInternalError;
  std::string message;
};

struct EmbedCall {
  protocol::QualityLevel quality = 1;
  std::vector<std::string_view> texts;
};

struct RerankCall {
  std::string_view query;
  std::vector<std::string_view> ids;
  std::vector<std::string_view> texts;
  std::optional<std::size_t> top_k;
};

struct ParsedCall {
  ParsedCall();
  ParsedCall(ParsedCall&&) noexcept;
  ParsedCall& operator=(ParsedCall&&) noexcept;
  ~ParsedCall();

  // The request's "id" as JSON text, echoed in the answer; "null" when absent or unreadable.
  std::string id_json = "null";
  std::variant<RpcFailure, EmbedCall, RerankCall> call;

  // Owns the strings the views above point into.
  std::unique_ptr<nlohmann::json> document;
};

// Parses a request body. Never throws: every problem becomes an RpcFailure.
ParsedCall parse_call(std::string_view body);

}  // namespace zorv::embedderd
