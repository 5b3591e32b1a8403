// `ui`: the web console (cli/console/), served on a loopback address until Ctrl+C.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "cli/commands.h"
#include "cli/console/console_server.h"
#include "protocol/paths.h"

extern char** environ;

namespace zorv::cli {
namespace {

// Asks the desktop to open `url` in a browser; a machine without one only misses that.
void open_in_browser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    fmt::print(stderr, "zorv_embedder: could not start xdg-open; open the URL yourself\n");
  }
}

}  // namespace

int run_ui(const protocol::Config& config, const UiArgs& args) {
  auto socket = protocol::socket_path(config);
  if (!socket) return report_error(socket.error().chain());
  console::ConsoleOptions options{*socket, args.port, args.ipv6};
  auto served = console::serve_console(options, [&](const std::string& url) {
    // The URL carries the access token: it goes to this terminal only, never to a log.
    fmt::print("zorv_embedder console: {}\nCtrl+C stops it.\n", url);
    std::fflush(stdout);
    if (args.open) open_in_browser(url);
  });
  if (!served) return report_error(served.error().chain());
  return 0;
}

}  // namespace zorv::cli
