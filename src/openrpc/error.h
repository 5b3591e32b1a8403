#pragma once
// The error of every JSON-RPC transport operation: its kind, its message (or, for `Rpc`, the
// peer's error object) and the text form that callers log.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zorv::openrpc {

using Json = nlohmann::json;

// The error object of a JSON-RPC response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
};

enum class OpenRpcErrorKind {
  Connection,
  Serialization,
  Deserialization,
  Transport,
  Rpc,
  InvalidResponse,
};

class OpenRpcError {
 public:
  static OpenRpcError connection(std::string message) {
    return {OpenRpcErrorKind::Connection, std::move(message)};
  }
  static OpenRpcError serialization(std::string message) {
    return {OpenRpcErrorKind::Serialization, std::move(message)};
  }
  static OpenRpcError deserialization(std::string message) {
    return {OpenRpcErrorKind::Deserialization, std::move(message)};
  }
  static OpenRpcError transport(std::string message) {
    return {OpenRpcErrorKind::Transport, std::move(message)};
  }
  static OpenRpcError invalid_response(std::string message) {
    return {OpenRpcErrorKind::InvalidResponse, std::move(message)};
  }
  static OpenRpcError rpc(JsonRpcError error);

  OpenRpcErrorKind kind() const { return kind_; }
  // The message of every kind but `Rpc`, whose message is that of its error object.
  const std::string& message() const { return message_; }
  // The peer's error object of an `Rpc` error, or nullptr.
  const JsonRpcError* rpc_error() const { return rpc_ ? &*rpc_ : nullptr; }

  // "Connection error: <message>", ..., "RPC error <code>: <message>[ (data: <json>)]".
  std::string text() const;

 private:
  OpenRpcError(OpenRpcErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  OpenRpcErrorKind kind_;
  std::string message_;
  std::optional<JsonRpcError> rpc_;
};

template <class T>
using OpenRpcResult = std::expected<T, OpenRpcError>;

}  // namespace zorv::openrpc
