#pragma once
// Where the programs find each other: the service's socket, its data, the process manager's
// socket and the daemon's default URL. The service, the command-line tool and the MCP bridge all
// follow these rules, so they live here once.

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/config.h"

namespace zorv::protocol {

inline constexpr std::string_view kDefaultEmbedderdUrl = "http://127.0.0.1:8092";

// The service's socket folder: (ZORV_SOCKET_DIR, else HOME + "/zorv/var/sockets") +
// "/zorv_embedder". Error "HOME must be set" when neither is set.
Result<std::string> socket_dir(const Config& config);

// The service's socket: socket_dir(config) + "/rpc.sock".
Result<std::string> socket_path(const Config& config);

// The data folder: EMBEDDER_DATA, else HOME + "/zorv/var/embedder/data", else "./data".
std::string data_dir(const Config& config);

// The process manager's socket: ZORV_PROC_SOCKET when set, else HOME (or "/tmp") +
// "/zorv/var/sockets/zorv_proc/rpc.sock".
std::string proc_socket_path(const Config& config);

}  // namespace zorv::protocol
