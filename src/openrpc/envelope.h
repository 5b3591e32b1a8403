#pragma once
// The JSON-RPC 2.0 envelopes of the client side: the request body, written with its members in
// the order jsonrpc, method, params, id, and the reading of a response body into its result.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "openrpc/error.h"

namespace zorv::openrpc {

using OrderedJson = nlohmann::ordered_json;

// {"jsonrpc":"2.0","method":<method>,"params":<params>,"id":<id>}. Fails with `Serialization`
// when `params` is not an object or holds text that is not valid UTF-8.
OpenRpcResult<std::string> build_request_body(std::string_view method, const OrderedJson& params,
                                              std::uint64_t id);

// The "result" value of a response body: `Deserialization` when the body is not a response
// envelope ("jsonrpc" a string, "id" a non-negative integer, "error" an error object), `Rpc`
// when it carries an error, `InvalidResponse` when it has neither a result nor an error. The
// response id is not compared with the request's.
OpenRpcResult<Json> parse_rpc_response_value(std::string_view text);

// As above, converted to `T` (a `Json`, or a record with a static
// `from_json(const Json&) -> std::expected<T, std::string>`).
template <class T>
OpenRpcResult<T> parse_rpc_response(std::string_view text) {
  auto value = parse_rpc_response_value(text);
  if (!value) return std::unexpected(std::move(value).error());
  if constexpr (std::is_same_v<T, Json>) {
    return std::move(*value);
  } else {
    auto converted = T::from_json(*value);
    if (!converted) {
      return std::unexpected(
          OpenRpcError::deserialization("Failed to deserialize result: " + converted.error()));
    }
    return std::move(*converted);
  }
}

}  // namespace zorv::openrpc
