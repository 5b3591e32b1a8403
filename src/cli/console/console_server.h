#pragma once
// The console's web server: HTTP/1.1 on a loopback address, one thread, the page's files and a
// narrow window onto the service (console_policy.h decides every answer). It reaches the service
// only through its Unix socket, with the same calls any client makes, so the service's request
// path gains nothing.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace zorv::cli::console {

struct ConsoleOptions {
  std::string socket_path;    // the service's socket
  std::uint16_t port = 8093;  // 0: any free port
  bool ipv6 = false;          // [::1] instead of 127.0.0.1
};

// Serves until SIGINT or SIGTERM. `ready` gets the URL with its fresh access token once the port
// is bound. Fails when the port cannot be bound.
Status serve_console(const ConsoleOptions& options,
                     const std::function<void(const std::string& url)>& ready);

}  // namespace zorv::cli::console
