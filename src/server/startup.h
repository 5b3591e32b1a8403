#pragma once
// The life of the service process: the start-up sequence, the accept loop on the Unix socket and
// the orderly shutdown on SIGINT or SIGTERM.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "embedder/daemon_client/embedderd_client.h"
#include "protocol/config.h"

namespace zorv::server {

struct Discovered {
  std::shared_ptr<embedder::EmbedderdClient> client;
  std::string base_url;
  embedder::DaemonModel model;  // as its /health says (empty id: it does not say)
};

// Chooses the daemon's base URL, builds the client and waits up to 30 s for its health check.
boost::asio::awaitable<Result<Discovered>> discover_embedderd(const protocol::Config& config);

class IoPool;

// Runs start-up, serves until a shutdown signal, cleans up. Connections are spread over `loops`.
boost::asio::awaitable<Status> run_server(IoPool& loops, protocol::Config config);

}  // namespace zorv::server
