#pragma once
// Serves one accepted connection as HTTP/1.1: several requests one after another, each routed by
// the Router. Malformed requests get a 400 (or 431 for oversize headers) and the connection closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "server/router.h"

namespace zorv::server {

boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const Router> router);

}  // namespace zorv::server
