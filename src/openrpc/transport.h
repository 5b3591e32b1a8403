#pragma once
// The client side of JSON-RPC 2.0 for local services of the same family: one HTTP/1.1 POST per
// call over a Unix-domain socket, a fresh connection each time, nothing pooled.
//
// No time-out applies unless the caller gives a deadline: a peer that accepts the connection and
// never answers keeps the call waiting. Every failure comes back as an `OpenRpcError`; the
// transport logs nothing itself except one line on standard error when a connection breaks.
//
// Thread safety: calls may run concurrently; the id counter is atomic.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "openrpc/envelope.h"
#include "openrpc/error.h"

namespace zorv::openrpc {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// POSTs `body` (Content-Type application/json, Host localhost) to `rpc_path` over a new
// connection to `socket_path` and reads the whole answer. The arguments are references that must
// outlive the call: GCC 12 may destroy temporaries of a co_await expression twice, so callers
// pass named objects.
boost::asio::awaitable<OpenRpcResult<HttpReply>> http_post_unix(const std::string& socket_path,
                                                                const std::string& rpc_path,
                                                                const std::string& body,
                                                                Deadline deadline = {});

class OpenRpcTransport {
 public:
  OpenRpcTransport(std::string socket_path, std::string rpc_path);
  OpenRpcTransport(const OpenRpcTransport&) = delete;
  OpenRpcTransport& operator=(const OpenRpcTransport&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const std::string& rpc_path() const { return rpc_path_; }

  // Calls `method`; `params` is a record with `to_json() -> OrderedJson` (an object) or an
  // `OrderedJson`; the result is converted to `R` as `parse_rpc_response` does.
  template <class R, class P>
  boost::asio::awaitable<OpenRpcResult<R>> call(std::string_view method, const P& params,
                                                Deadline deadline = {}) {
    OrderedJson json_params;
    if constexpr (std::is_same_v<P, OrderedJson>) {
      json_params = params;
    } else {
      json_params = params.to_json();
    }
    auto text = co_await call_unix_http(method, json_params, deadline);
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return parse_rpc_response<R>(*text);
  }

  // Takes the next id, sends the envelope and returns the response body as text once the status
  // is a success and the body is valid UTF-8.
  boost::asio::awaitable<OpenRpcResult<std::string>> call_unix_http(std::string_view method,
                                                                    const OrderedJson& params,
                                                                    Deadline deadline = {});

 private:
  std::string socket_path_;
  std::string rpc_path_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace zorv::openrpc
