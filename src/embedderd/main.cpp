// zorv_embedderd: the project's embedding daemon. Serves "embed" and "rerank" over HTTP on
// loopback TCP until SIGINT or SIGTERM.
//
// Environment:
//   ZORV_EMBEDDERD_LISTEN   address to listen on, "host:port" (default 127.0.0.1:8092)
//   ZORV_EMBEDDERD_THREADS  worker threads (default: one per processor)
//   ZORV_EMBEDDERD_MODEL    word vector file of the semantic model (default: the file the build
//                           names, models/wink-sg-100d.zwv in release builds; empty: the
//                           lexical model). Without a usable file the lexical model runs.
//   ZORV_LOG                log filter, for example "info" or "info,zorv::embedderd=debug"
//   NO_COLOR                plain console output when set

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "embedderd/http_server.h"
#include "embedderd/model_choice.h"
#include "embedderd/rpc_dispatcher.h"
#include "embedderd/work_pool.h"
#include "protocol/listen_address.h"

namespace {

namespace asio = boost::asio;
using namespace zorv::embedderd;
namespace protocol = zorv::protocol;

constexpr auto kDrainLimit = std::chrono::seconds(5);

// The word vector file used when ZORV_EMBEDDERD_MODEL is not set (empty: the lexical model).
#ifndef ZORV_EMBEDDERD_DEFAULT_MODEL
#define ZORV_EMBEDDERD_DEFAULT_MODEL ""
#endif

struct Config {
  protocol::ListenAddress listen;
  std::size_t threads = 1;
  std::string model_path;
};

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

zorv::Result<Config> read_config() {
  Config config;
  auto listen = protocol::parse_listen_address(env_or("ZORV_EMBEDDERD_LISTEN", "127.0.0.1:8092"));
  if (!listen) return std::unexpected(listen.error().wrap("ZORV_EMBEDDERD_LISTEN"));
  config.listen = *listen;

  config.model_path = env_or("ZORV_EMBEDDERD_MODEL", ZORV_EMBEDDERD_DEFAULT_MODEL);
  config.threads = std::max(1U, std::thread::hardware_concurrency());
  std::string threads = env_or("ZORV_EMBEDDERD_THREADS", "");
  if (!threads.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), value);
    if (ec != std::errc() || end != threads.data() + threads.size() || value == 0 || value > 1024) {
      return zorv::fail("ZORV_EMBEDDERD_THREADS must be a number from 1 to 1024, not '" + threads +
                        "'");
    }
    config.threads = value;
  }
  return config;
}

void configure_logging() {
  auto filter = zorv::log::parse_filter(env_or("ZORV_LOG", "info"));
  if (!filter) filter = zorv::log::parse_filter("info");
  zorv::log::configure(*filter, zorv::log::console_sinks(std::getenv("NO_COLOR") == nullptr));
}

// Waits for SIGINT/SIGTERM, stops the server, lets busy connections finish for a while, then
// stops the event loop. A second signal stops at once.
asio::awaitable<void> stop_on_signal(asio::io_context& io, std::shared_ptr<HttpServer> server) {
  auto log = zorv::log::get("zorv::embedderd");
  asio::signal_set signals(io, SIGINT, SIGTERM);
  int signal = co_await signals.async_wait(asio::use_awaitable);
  log->info("signal {} received, stopping", signal);
  server->stop();
  signals.async_wait([&io](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });
  asio::steady_timer timer(io);
  auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (server->connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  io.stop();
}

// Answers of large batches are built in big fresh buffers. By default glibc hands such buffers
// back to the kernel on every free, and touching fresh pages again costs more than writing the
// numbers. Keep up to 128 MiB of freed memory for reuse instead.
void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

// Runs the event loop until it is stopped. Connection code catches its own failures; this is the
// last guard for a handler that throws anyway, so that one fault never takes the daemon down.
void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      zorv::log::get("zorv::embedderd")->error("event loop handler failed: {}", e.what());
    } catch (...) {
      zorv::log::get("zorv::embedderd")->error("event loop handler failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  configure_logging();
  auto log = zorv::log::get("zorv::embedderd");
  auto config = read_config();
  if (!config) {
    log->error("{}", config.error().chain());
    return 1;
  }
  // --print-url: the URL at which this daemon, with this environment, is reached; for scripts
  // that start it and then point the service at it.
  if (argc == 2 && std::string_view(argv[1]) == "--print-url") {
    std::printf("%s\n", protocol::daemon_url(config->listen).c_str());
    return 0;
  }

  auto started = std::chrono::steady_clock::now();
  auto [model, fallback_reason] = choose_model(config->model_path);
  if (!fallback_reason.empty()) {
    log->warn("cannot use the word vectors ({}); running the lexical model", fallback_reason);
  } else if (!config->model_path.empty()) {
    log->info("word vectors {} loaded in {} ms", config->model_path,
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count());
  } else {
    log->info("no word vector file configured; running the lexical model");
  }
  asio::io_context io(static_cast<int>(config->threads));
  auto pool = std::make_shared<WorkPool>(config->threads);
  auto dispatcher = std::make_shared<RpcDispatcher>(model, pool);

  ServerOptions options;
  options.address = config->listen.host;
  options.port = config->listen.port;
  auto server = HttpServer::start(io, options, dispatcher);
  if (!server) {
    log->error("{}", server.error().chain());
    return 1;
  }
  boost::system::error_code ec;
  auto address =
      asio::ip::make_address(options.address == "localhost" ? "127.0.0.1" : options.address, ec);
  if (!ec && !address.is_loopback()) {
    log->warn("listening on the non-loopback address {}: the daemon has no authentication",
              options.address);
  }
  log->info("zorv_embedderd listening on {}:{} with {} threads, model {}, body limit {} bytes",
            options.address, (*server)->port(), config->threads, model->name(), options.body_limit);

  asio::co_spawn(io, stop_on_signal(io, *server), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < config->threads; ++i) threads.emplace_back([&io] { run_loop(io); });
  run_loop(io);
  for (auto& thread : threads) thread.join();
  pool->join();
  log->info("zorv_embedderd stopped");
  return 0;
}
