#pragma once
// Serves one accepted connection as HTTP/1.1: several requests one after another, each routed by
// the Router. Malformed requests get a 400 (431 for oversize header or trailer sections) and the
// connection closes; so does any request whose end cannot be known for certain. An exception on
// the connection's path ends only this connection, with a 500 when an answer can still be sent.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>

#include "server/connection_set.h"
#include "server/router.h"

namespace zorv::server {

struct SessionTimeouts {
  // A connection that sends no complete request head for this long is closed.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(300);
  // Reading a whole body, or writing a whole reply, may take at most this long.
  std::chrono::steady_clock::duration transfer = std::chrono::seconds(120);
};

// `connections`, when given, registers the connection for draining at shutdown.
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const Router> router,
                                              std::shared_ptr<ConnectionSet> connections = {},
                                              SessionTimeouts timeouts = {});

}  // namespace zorv::server
