// zorv_embedder_mcp: MCP over standard input and output for clients that start their servers as
// subprocesses. Each input line (one JSON-RPC message) is posted to "/mcp" on the service's Unix
// socket; each answer is written as one line. Exits with status 0 at the end of input.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "mcp_bridge/bridge.h"
#include "mcp_bridge/socket_path.h"

int main() {
  // A closed standard output or socket shows up as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  auto socket_path = zorv::mcp_bridge::service_socket_path(zorv::mcp_bridge::process_env);
  if (!socket_path) {
    std::cerr << "zorv_embedder_mcp: " << socket_path.error() << "\n";
    return 1;
  }
  std::cerr << "zorv_embedder_mcp: forwarding to unix:" << *socket_path << "\n";
  zorv::mcp_bridge::Bridge bridge(*socket_path);

  std::string line;
  while (std::getline(std::cin, line)) {
    auto answer = bridge.handle_line(line);
    if (!answer) continue;
    std::cout << *answer << '\n' << std::flush;
    if (!std::cout) return 0;  // the client went away
  }
  return 0;
}
