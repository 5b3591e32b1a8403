#pragma once
// The daemon's HTTP/1.1 front on TCP: GET /health and POST /rpc, keep-alive connections, one
// coroutine per connection on its own strand.
//
//   GET  /health  200 {"model":"...","status":"ok"} once the server runs
//   POST /rpc     200 with a JSON-RPC response (errors included); 413 for a body over the limit
//   other paths   404; other methods on the two paths 405
//
// Thread safety: the io_context may be run by any number of threads; `stop` and the accessors
// may be called from any thread.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "embedderd/rpc_dispatcher.h"

namespace zorv::embedderd {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8092;  // 0 picks a free port (see HttpServer::port)
  // Largest accepted request body: 256 MiB, room for tens of thousands of long texts in one
  // call. A larger body is answered with 413 and the connection is closed.
  std::size_t body_limit = std::size_t{256} * 1024 * 1024;
  // A connection that sends nothing for this long between requests is closed.
  std::chrono::seconds idle_timeout{300};
  // Limit for reading the rest of a request once it has started, and for writing an answer.
  std::chrono::seconds io_timeout{120};
};

class HttpServer {
 public:
  // Binds and starts accepting on `io`. Fails when the address is invalid or cannot be bound.
  static Result<std::shared_ptr<HttpServer>> start(boost::asio::io_context& io,
                                                   ServerOptions options,
                                                   std::shared_ptr<const RpcDispatcher> dispatcher);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The bound port (the chosen one when the options asked for port 0).
  std::uint16_t port() const;

  // Stops accepting, closes idle connections at once and busy ones after their current answer.
  void stop();

  // Connections currently open.
  std::size_t connection_count() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::embedderd
