#pragma once
// The JSON-RPC 2.0 envelope of the service: request, response, error object and the parameter
// normalisation with which every handler accepts parameters by name or by position.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::embedder {

using Json = nlohmann::json;

// Error codes of the service's JSON-RPC errors.
namespace rpc_code {
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternal = -32603;
inline constexpr std::int32_t kFailed = -32000;
inline constexpr std::int32_t kKvsUnavailable = -32001;
inline constexpr std::int32_t kNamespaceDeleteFailed = -32003;
inline constexpr std::int32_t kNamespaceNotFound = -32004;
inline constexpr std::int32_t kNamespaceCreateFailed = -32005;
}  // namespace rpc_code

struct RpcError {
  std::int32_t code = rpc_code::kFailed;
  std::string message;

  static RpcError method_not_found(std::string_view method) {
    return {rpc_code::kMethodNotFound, "Method not found: " + std::string(method)};
  }
  static RpcError invalid_params(std::string message) {
    return {rpc_code::kInvalidParams, std::move(message)};
  }
  static RpcError failed(std::string message) { return {rpc_code::kFailed, std::move(message)}; }
};

// What a handler returns: a result value or an error pair passed on unchanged.
using RpcResult = std::expected<Json, RpcError>;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  Json params;  // null when absent
  Json id;      // echoed unchanged; null allowed
};

// Reads the envelope from a parsed body. On a shape error returns the description that follows
// "Failed to deserialize the JSON body into the target type: ".
std::expected<JsonRpcRequest, std::string> parse_request(Json body);

// The response body, members in the fixed order jsonrpc, id, result | error.
std::string serialize_response(const Json& id, const RpcResult& outcome);

// Parameters by position: null -> empty; array -> its elements; object -> one entry per name
// (null when missing); anything else -> -32602 "params must be an array or object".
std::expected<std::vector<Json>, RpcError> normalize_params(
    const Json& params, std::span<const std::string_view> names);

// The parameter at `index`, or nullptr when it was not given (beyond the end, or null).
const Json* param_at(const std::vector<Json>& params, std::size_t index);

}  // namespace zorv::embedder
