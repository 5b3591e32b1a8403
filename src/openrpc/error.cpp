/*
 * Builds the error that carries a peer's JSON-RPC error object and renders an error of whatever
 * kind as one line of text.
 */
#include "openrpc/error.h"

namespace zorv::openrpc {

OpenRpcError OpenRpcError::rpc(JsonRpcError error) {
  // The message is copied before `error` is moved, so message() and rpc_error()->message both hold
  // the text.
  OpenRpcError out(OpenRpcErrorKind::Rpc, error.message);
  out.rpc_ = std::move(error);
  return out;
}

std::string OpenRpcError::text() const {
  switch (kind_) {
    case OpenRpcErrorKind::Connection:
      return "Connection error: " + message_;
    case OpenRpcErrorKind::Serialization:
      return "Serialization error: " + message_;
    case OpenRpcErrorKind::Deserialization:
      return "Deserialization error: " + message_;
    case OpenRpcErrorKind::Transport:
      return "Transport error: " + message_;
    case OpenRpcErrorKind::InvalidResponse:
      return "Invalid response: " + message_;
    case OpenRpcErrorKind::Rpc:
      break;
  }
  // Reached for `Rpc` alone; rpc() is the one factory of that kind and fills rpc_, so the
  // dereference holds.
  std::string out = "RPC error " + std::to_string(rpc_->code) + ": " + rpc_->message;
  if (rpc_->data) {
    // With `replace`, bytes that are not UTF-8 become U+FFFD; the default handler would throw
    // here.
    out += " (data: " + rpc_->data->dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  }
  return out;
}

}  // namespace zorv::openrpc
