// zorv_embedder_server: the service process. No arguments; configured by environment variables.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/private_files.h"
#include "protocol/config.h"
#include "server/env.h"
#include "server/io_pool.h"
#include "server/startup.h"

namespace {

// Prints the outermost message, then each cause on its own indented line, outermost first. An
// error without a cause gives just the "Error: " line.
void print_fatal(const zorv::Error& error) {
  std::string text = "Error: " + error.message();
  if (error.cause() != nullptr) {
    text += "\n\nCaused by:";
    for (const zorv::Error* c = error.cause(); c != nullptr; c = c->cause()) {
      text += "\n    " + c->message();
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

int main() {
  // Comes before logging is set up, as the file logger may create files.
  zorv::keep_files_private();
  zorv::protocol::Config config = zorv::protocol::config_from_environment();
  if (auto traced = zorv::server::init_tracing(config); !traced) {
    std::fprintf(stderr, "%s\n", traced.error().chain().c_str());
    return 1;
  }

  // hardware_concurrency() may return 0 when the count is unknown; one loop is used then.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Optional so that construction can fail inside the try while the pool lives on after it.
  std::optional<zorv::server::IoPool> loops;
  try {
    loops.emplace(threads);
  } catch (const std::exception&) {
    std::fprintf(stderr, "Failed building the Runtime\n");
    return 1;
  }

  std::promise<zorv::Status> done;
  auto finished = done.get_future();
  // Queued on the first loop and not run until start() below; the main thread then waits on the
  // future.
  boost::asio::co_spawn(loops->first(), zorv::server::run_server(*loops, config),
                        [&done](std::exception_ptr e, zorv::Status status) {
                          if (e) {
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              // An exception becomes a failed status, so it takes the same
                              // shutdown path and exit code as an ordinary error.
                              status = zorv::fail(std::string("internal error: ") + ex.what());
                            }
                          }
                          done.set_value(std::move(status));
                        });
  loops->start();

  zorv::Status status = finished.get();
  // Connection tasks and background jobs still running are abandoned, as the process ends.
  loops->stop();
  // Write out the log lines already accepted; the file logger stops taking new ones.
  zorv::server::shutdown_tracing();
  std::fflush(stdout);
  if (!status) {
    print_fatal(status.error());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush stdio, hence the explicit
    // flushes before it.
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(0);
}
