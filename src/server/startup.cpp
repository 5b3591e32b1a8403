/*
 * Brings the service up and takes it down in one coroutine. `run_server` finds the embedding
 * daemon, opens the namespaces and the cache, builds the shared state and router, and binds the
 * socket after that, so a failure in those steps returns an error before a client can connect. It
 * then waits in `accept_loop`, which starts a coroutine for each accepted socket on a loop taken
 * from the pool. A signal closes the acceptor, which ends the loop, and the shutdown steps follow
 * in a fixed order.
 */
#include "server/startup.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <filesystem>

#include "base/log.h"
#include "base/private_files.h"
#include "base/process_memory.h"
#include "base/utf8.h"
#include "corelog/tracing.h"
#include "embedder/blocking.h"
#include "embedder/proc/proc_client.h"
#include "embedder/state.h"
#include "protocol/paths.h"
#include "server/connection_set.h"
#include "server/http_session.h"
#include "server/io_pool.h"
#include "server/router.h"

namespace zorv::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using unix_socket = asio::local::stream_protocol;

namespace {

// Makes asynchronous calls return their error code as a value instead of throwing it, so the
// accept loop can look at a failure and go on.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kDefaultProbeLimit{30};
constexpr std::int64_t kMaxProbeSeconds = 3600;
constexpr std::chrono::seconds kProbeRequestTimeout{3};
// At shutdown, requests in flight get this long to be answered before the process exits.
constexpr std::chrono::seconds kDrainLimit{5};

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("zorv::server");
  return log;
}

// Creates a directory and its missing parents (mode 0777 before the umask).
Status create_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(system_error("", ec));
  // Checked separately so that success means a directory is really there.
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(Error("File exists: " + path + " is not a directory"));
  }
  return {};
}

// Allows thousands of idle client connections.
void raise_open_file_limit() {
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without privileges. If either call
  // fails, the old limit stays and the service runs with it.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Runs until the acceptor is closed; other errors are logged and the loop goes on. The acceptor
// and the pool are held by reference and must outlive it, while each connection gets its own
// shared pointers to the router and the connection set.
asio::awaitable<void> accept_loop(unix_socket::acceptor& acceptor,
                                  std::shared_ptr<const Router> router, IoPool& loops,
                                  std::shared_ptr<ConnectionSet> connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(loops.next(), kAsTuple);
    // Closing the acceptor aborts a waiting accept. The second test covers an accept that had
    // already succeeded when the close came: its socket is dropped instead of being served during
    // shutdown.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      logger()->error("Unix socket accept error: {}", ec.message());
      // `no_descriptors` is the limit of this process, ENFILE that of the whole system. The
      // waiting client stays in the queue, so an immediate retry would fail in the same way.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of file descriptors: give connections a moment to close instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    // Taken before the call below, because the order in which arguments are evaluated is not fixed
    // and the socket is moved in one of them.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), router, connections),
                   [](std::exception_ptr e) {
                     // The handler receives whatever ended the connection's coroutine. It must not
                     // let the exception out, as that would leave through the event loop's thread
                     // instead of ending one connection.
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       logger()->debug("Unix socket connection error: {}", ex.what());
                     } catch (...) {
                       logger()->debug("Unix socket connection error: unknown exception");
                     }
                   });
  }
}

// Lets the connections answer the requests they are in the middle of, for at most `limit`;
// connections waiting for a request are closed at once.
asio::awaitable<void> drain_connections(ConnectionSet& connections,
                                        std::chrono::milliseconds limit) {
  connections.drain();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls the count every 10 ms, so the wait ends soon after the last connection does. The
  // deadline bounds it when a request does not finish.
  while (connections.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kAsTuple);
  }
  if (connections.size() > 0) {
    logger()->debug("{} connections still busy at exit", connections.size());
  }
}

// A variable that holds a whole number of seconds from 1 to `max`: `fallback` when unset.
Result<std::chrono::seconds> whole_seconds(const char* variable,
                                           const std::optional<std::string>& value,
                                           std::chrono::seconds fallback, std::int64_t max) {
  if (!value) return fallback;
  const std::string& text = *value;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // `from_chars` stops at the first character it cannot use, so "5s" yields 5 with `end` at the
  // 's' and is refused for the leftover text. "0" parses in full and fails the lower bound.
  if (ec != std::errc{} || end != text.data() + text.size() || seconds < 1 || seconds > max) {
    return fail(std::string(variable) + " must be a whole number of seconds from 1 to " +
                std::to_string(max) + ", not '" + text + "'");
  }
  return std::chrono::seconds(seconds);
}

// ZORV_EMBEDDERD_CHECK_SECONDS: 30 unless set, 1 to 86,400.
Result<std::chrono::seconds> check_seconds(const protocol::Config& config) {
  return whole_seconds("ZORV_EMBEDDERD_CHECK_SECONDS", config.embedderd_check_seconds,
                       std::chrono::seconds(30), 86400);
}

// EMBEDDER_CACHE_MAX_MB in bytes: 2048 MiB unless set, 0 for no limit.
Result<std::uint64_t> cache_max_bytes(const protocol::Config& config) {
  constexpr std::uint64_t kDefaultMb = 2048;
  constexpr std::uint64_t kMaxMb = std::uint64_t{1} << 30;  // a petabyte: anything larger is a typo
  if (!config.cache_max_mb) return kDefaultMb << 20;
  const std::string& text = *config.cache_max_mb;
  std::uint64_t mb = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
  // The upper bound also protects the shift below: 2^30 MiB becomes 2^50 bytes, which fits in 64
  // bits, while an unchecked value could lose its high bits. The default of 2048 becomes
  // 2,147,483,648 bytes.
  if (ec != std::errc{} || end != text.data() + text.size() || mb > kMaxMb) {
    return fail("EMBEDDER_CACHE_MAX_MB must be a whole number of megabytes from 0 (no limit) to " +
                std::to_string(kMaxMb) + ", not '" + text + "'");
  }
  return mb << 20;
}

}  // namespace

// Picks the URL, builds a client for it, then asks the daemon for its model until it answers or
// time runs out. The URL and the probe limit are checked before the first request, so a bad
// setting fails at once. `is_default` is kept for the messages, which tell the user either to set
// the variable or to correct it.
asio::awaitable<Result<Discovered>> discover_embedderd(const protocol::Config& config) {
  const bool is_default = !config.embedderd_url.has_value();
  std::string url;
  if (is_default) {
    url = std::string(protocol::kDefaultEmbedderdUrl);
  } else {
    url = std::string(utf8::trim_space(*config.embedderd_url));
    if (url.empty()) co_return fail("ZORV_EMBEDDERD_URL is set but empty");
  }
  auto client = embedder::EmbedderdClient::create(url);
  if (!client) {
    co_return fail(is_default ? "Failed to build default embedderd client for '" + url + "'"
                              : "Invalid ZORV_EMBEDDERD_URL '" + url + "'",
                   client.error());
  }

  auto probe = whole_seconds("ZORV_EMBEDDERD_PROBE_SECONDS", config.embedderd_probe_seconds,
                             kDefaultProbeLimit, kMaxProbeSeconds);
  if (!probe) co_return std::unexpected(probe.error());
  const std::chrono::seconds limit = *probe;
  const std::string within = std::to_string(limit.count()) + "s";

  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{200};
  embedder::DaemonModel model;
  for (;;) {
    if (auto answered = co_await (*client)->health_model(kProbeRequestTimeout)) {
      model = std::move(*answered);
      break;
    }
    // Tested after a failed request, so at least one is made and the total can exceed the limit.
    // With a limit of 1 s and requests that fail at once, they go out at about 0, 0.2, 0.6 and 1.4
    // s, and the last one ends the wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail(
          is_default ? "zorv_embedderd at default " + url + " did not respond to /health within " +
                           within +
                           ". Start zorv_embedderd "
                           "(e.g. `zorv_embedder --start`) or set ZORV_EMBEDDERD_URL."
                     : "ZORV_EMBEDDERD_URL='" + url +
                           "' is set but the daemon did not respond to /health within " + within +
                           ". "
                           "Start zorv_embedderd or unset the variable to fall back to the "
                           "loopback default.");
    }
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(kAsTuple);
    // The pause doubles up to a ceiling: 200, 400, 800, 1600, then 2000 ms. A daemon that is just
    // starting is noticed quickly, and a slow one is not flooded with requests.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(2));
  }
  co_return Discovered{std::move(*client), url, std::move(model)};
}

asio::awaitable<Status> run_server(IoPool& loops, protocol::Config config) {
  auto log = logger();
  log->info("ZorvEmbedder Server starting...");

  // The process manager is optional; without a client the service runs standalone. Forwarding
  // tasks run on the background loop, away from the loops that serve requests.
  const std::string proc_socket = protocol::proc_socket_path(config);
  const asio::any_io_executor background = loops.background().get_executor();
  auto proc = co_await embedder::ProcClient::connect(proc_socket, background);
  log->info(proc->connected()
                ? "Connected to zorv_proc for log forwarding and job tracking"
                : "Zorv Proc not available — running standalone (log forwarding disabled)");

  auto discovered = co_await discover_embedderd(config);
  if (!discovered)
    co_return std::unexpected(
        discovered.error().wrap("zorv_embedderd is required but not reachable"));
  log->info("Using zorv_embedderd at {} — embed/rerank delegated", discovered->base_url);

  const std::string data = protocol::data_dir(config);
  if (auto made = create_dirs(data); !made) {
    co_return std::unexpected(made.error().wrap("Failed to create data directory"));
  }

  log->info("Initializing namespace manager...");
  auto namespaces = embedder::storage::NamespaceManager::open(data);
  if (!namespaces) {
    co_return std::unexpected(namespaces.error().wrap("Failed to initialize namespace manager"));
  }
  // One snapshot serves the totals, the model warnings and the summary line below.
  const auto listed = (*namespaces)->list();
  std::uint64_t total_docs = 0;
  double storage_bytes = 0;
  for (const auto& ns : listed) {
    total_docs += ns.doc_count;
    storage_bytes += static_cast<double>(ns.size_bytes);
  }
  log->info("Loaded {} namespaces with {} total documents", listed.size(), total_docs);

  const std::string corpus_path = data + "/corpus.tstore";
  const std::string cache_path = data + "/embedding_cache.tstore";
  auto cache_limit = cache_max_bytes(config);
  if (!cache_limit) co_return std::unexpected(cache_limit.error());
  auto cache = embedder::storage::EmbeddingCache::open(
      cache_path, embedder::storage::EmbeddingCacheOptions{.max_bytes = *cache_limit});
  if (!cache) co_return std::unexpected(cache.error().wrap("Failed to open embedding cache"));
  log->info("Embedding cache at {}", cache_path);
  if (*cache_limit == 0) {
    log->info("Embedding cache size: no limit");
  } else {
    log->info("Embedding cache size: at most {} MiB", *cache_limit >> 20);
  }

  auto state = std::make_shared<embedder::AppState>(
      embedder::AppStateOptions{*namespaces, corpus_path, *cache, proc, 2});
  state->with_embedderd_client(discovered->client);
  // The daemon's model: the cache drops vectors of another one, and each namespace filled by
  // another one is named once.
  if (!discovered->model.id.empty()) {
    log->info("zorv_embedderd model: {}", discovered->model.id);
    co_await state->note_daemon_model(discovered->model.id);
    for (const auto& ns : listed) {
      auto collection = (*namespaces)->find(ns.name);
      // The list was taken earlier and there has been a `co_await` since, so a name may no longer
      // be found.
      if (!collection) continue;
      if (auto warning = state->model_warning(*collection); !warning.empty()) {
        log->warn("{}", warning);
      }
    }
  }

  auto check = check_seconds(config);
  if (!check) co_return std::unexpected(check.error());
  // Runs detached beside the server and receives its own shared pointer to the state. An exception
  // ends the watching with a warning and leaves the server running.
  asio::co_spawn(background, embedder::AppState::watch_daemon_model(state, *check),
                 [](std::exception_ptr e) {
                   if (e) logger()->warn("The daemon's model is no longer watched");
                 });

  auto router = std::make_shared<const Router>(state);

  auto sock_dir = protocol::socket_dir(config);
  if (!sock_dir) co_return std::unexpected(sock_dir.error());
  const std::string socket_path = *sock_dir + "/rpc.sock";
  log->info("embedderd={} namespaces={} storage={:.2f}MB memory={:.1f}MB socket={}",
            discovered->base_url, listed.size(), storage_bytes / 1048576.0,
            static_cast<double>(process::resident_memory()) / 1048576.0, socket_path);

  if (auto made = create_dirs(*sock_dir); !made) {
    co_return std::unexpected(made.error().wrap("Failed to create service socket directory"));
  }
  // Folders made before (or by another program) keep their modes: say so once, never change them.
  for (const auto& [what, dir] : {std::pair<const char*, std::string>{"Data", data},
                                  {"Log", corelog::resolve_log_root(config.home)}}) {
    if (open_to_others(dir)) {
      log->warn("{} folder {} can be read by other users; `chmod -R go-rwx {}` makes it private",
                what, dir, dir);
    }
  }
  std::error_code ignored;
  // Binding fails if the path already exists, and a run that ended abruptly leaves its socket file
  // behind. A missing file is no problem, so the result is not looked at.
  fs::remove(socket_path, ignored);

  // The acceptor and the signal waiter share this coroutine's event loop, so closing the acceptor
  // from the signal handler never races with the accept loop.
  auto executor = co_await asio::this_coro::executor;
  unix_socket::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so `ec` still holds the first failure when
  // it is tested.
  acceptor.open(unix_socket(), ec);
  if (!ec) acceptor.bind(unix_socket::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(Error(ec.message() + " (binding " + socket_path + ")"));
  raise_open_file_limit();
  log->info("Listening on unix:{}", socket_path);

  asio::signal_set signals(executor);
  signals.add(SIGINT, ec);
  if (ec) co_return fail("failed to install Ctrl+C handler");
  signals.add(SIGTERM, ec);
  if (ec) co_return fail("failed to install SIGTERM handler");
  // One wait is enough, since the first signal starts the shutdown. The set goes on catching both
  // signals until this coroutine ends, so a second Ctrl+C does not cut the draining short.
  signals.async_wait(
      asio::bind_executor(executor, [&](const boost::system::error_code& wait_ec, int signo) {
        // If the set is destroyed with the wait still pending, the handler runs with an error,
        // possibly after this coroutine's frame is gone. It must return before it touches anything
        // captured by reference.
        if (wait_ec) return;
        log->info(signo == SIGINT ? "Received SIGINT, shutting down..."
                                  : "Received SIGTERM, shutting down...");
        boost::system::error_code close_ec;
        // Completes the pending accept with `operation_aborted`, which makes `accept_loop` return.
        acceptor.close(close_ec);
      }));

  // After a crowd of clients leaves, their buffers go back to the system, off the event loops.
  auto trim_pending = std::make_shared<std::atomic<bool>>(false);
  auto connections = std::make_shared<ConnectionSet>([state, trim_pending] {
    // `exchange` gives the previous value: true means a release is already queued, and this call
    // adds no second one.
    if (trim_pending->exchange(true)) return;
    asio::post(state->bulk_pool(), [trim_pending] {
      // Cleared before the work, so a request that comes in during the release queues another
      // instead of being lost.
      trim_pending->store(false);
      process::release_free_memory();
    });
  });
  co_await accept_loop(acceptor, router, loops, connections);

  log->info("Cleaning up socket: {}", socket_path);
  // The file goes first, so new clients find no socket during the drain. The cache is flushed
  // after the drain, so entries added by the last requests are written too.
  fs::remove(socket_path, ignored);
  co_await drain_connections(*connections, kDrainLimit);
  // Cache entries still waiting in memory go to the file before the process ends.
  co_await embedder::run_bulk(*state, [&] { state->cache().flush(); });
  co_return Status{};
}

}  // namespace zorv::server
