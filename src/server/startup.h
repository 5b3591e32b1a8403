#pragma once
// The life of the service process: the start-up sequence, the accept loop on the Unix socket and
// the orderly shutdown on SIGINT or SIGTERM.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "embedder/config.h"
#include "embedder/embedderd_client.h"

namespace zorv::server {

inline constexpr std::string_view kDefaultEmbedderdUrl = "http://127.0.0.1:8092";

struct Discovered {
  std::shared_ptr<embedder::EmbedderdClient> client;
  std::string base_url;
};

// Chooses the daemon's base URL, builds the client and waits up to 30 s for its health check.
boost::asio::awaitable<Result<Discovered>> discover_embedderd(const embedder::Config& config);

// The socket directory: (ZORV_SOCKET_DIR, else HOME + "/zorv/var/sockets") + "/zorv_embedder".
Result<std::string> socket_dir(const embedder::Config& config);

// The data directory: EMBEDDER_DATA, else HOME + "/zorv/var/embedder/data", else "./data".
std::string data_dir(const embedder::Config& config);

class IoPool;

// Runs start-up, serves until a shutdown signal, cleans up. Connections are spread over `loops`.
boost::asio::awaitable<Status> run_server(IoPool& loops, embedder::Config config);

// Trims leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zorv::server
