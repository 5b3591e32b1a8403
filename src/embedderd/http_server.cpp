/*
 * Accepts TCP connections and answers HTTP/1.1 requests with coroutines. start binds the socket
 * and spawns accept_loop, which gives an accepted socket its own strand and a serve coroutine.
 * serve runs serve_requests, where a request passes through head read, framing check, body read,
 * route and write_reply before the next one is read. A connection's flags belong to its strand,
 * the connection map is shared under a mutex, and stopping is atomic. stop therefore posts its
 * work to the strands instead of touching sockets directly.
 */
#include "embedderd/http_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "http/framing.h"
#include "http/linger.h"
#include "http/request_reader.h"

namespace zorv::embedderd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using zorv::http::ReadFailure;
using zorv::http::ReadUntil;

// Makes an awaited operation return its error code in a tuple instead of throwing, so a dropped
// connection is an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = zorv::log::get("zorv::embedderd");
  return log;
}

// Kept alive by the serve coroutine's shared pointer. The stream keeps the strand its socket was
// created with, so its handlers and the two flags need no lock.
struct Connection {
  Connection(std::uint64_t connection_id, tcp::socket socket)
      : id(connection_id), stream(std::move(socket)) {}
  std::uint64_t id;
  beast::tcp_stream stream;
  // Touched only on the connection's strand.
  bool busy = false;     // a request is being read, computed or answered
  bool closing = false;  // the server stops: end after the current answer
};

// An answer before it goes on the wire.
struct Reply {
  http::status status = http::status::ok;
  std::string_view content_type = "application/json";
  std::string_view allow;  // for 405
  RpcAnswer body;
};

Reply json_reply(http::status status, std::string body) {
  return Reply{status, "application/json", {}, RpcAnswer{{std::move(body)}}};
}

Reply status_reply(http::status status, std::string_view message, std::string_view allow = {}) {
  std::string body = R"({"error":)";
  json::append_string(body, message);
  body += "}";
  Reply reply = json_reply(status, std::move(body));
  reply.allow = allow;
  return reply;
}

// The text of the error answer for a request that could not be read.
std::string failure_message(const zorv::http::ReadOutcome& read) {
  switch (read.failure) {
    case ReadFailure::HeadTooLarge:
      return "request header fields too large";
    case ReadFailure::TrailerTooLarge:
      return "request trailer fields too large";
    case ReadFailure::ChunkLineTooLong:
      return "malformed HTTP request: chunk header too long";
    case ReadFailure::Internal:
      return "internal error";
    default:
      return "malformed HTTP request";
  }
}

// Without a '?' find returns npos and substr keeps the whole target; "/rpc?x=1" gives "/rpc". The
// view points into the request.
std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

// State that can outlive the HttpServer: coroutines and posted handlers own it through
// shared_from_this, so it must be held by a shared_ptr.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& context, ServerOptions server_options,
       std::shared_ptr<const RpcDispatcher> rpc)
      : io(context),
        options(std::move(server_options)),
        dispatcher(std::move(rpc)),
        acceptor(asio::make_strand(context)) {}

  asio::io_context& io;
  ServerOptions options;
  std::shared_ptr<const RpcDispatcher> dispatcher;
  tcp::acceptor acceptor;  // used only on its strand
  std::uint16_t bound_port = 0;
  std::atomic<bool> stopping{false};

  mutable Mutex mutex;
  // Has an entry from accept until serve's frame is destroyed. The weak pointers do not prolong a
  // connection's life.
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections GUARDED_BY(mutex);
  std::uint64_t next_id GUARDED_BY(mutex) = 0;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<void> serve_requests(Connection& connection, bool& request_open,
                                       bool& reply_started);
  asio::awaitable<Reply> route(http::request<http::string_body>& request);
  asio::awaitable<bool> write_reply(Connection& connection, Reply reply, bool keep_alive);
  void remove(std::uint64_t id) EXCLUDES(mutex);
  void stop() EXCLUDES(mutex);
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopping) {
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    // stop closes the acceptor, which aborts a pending accept. The is_open test covers an accept
    // that completed just before the close.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      logger()->warn("accept failed: {}", ec.message());
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> connection;
    {
      MutexLock lock(mutex);
      // Registered before the coroutine is spawned, so stop can find it. If stop took its snapshot
      // earlier, stopping is already set and serve_requests ends at its first loop test.
      connection = std::make_shared<Connection>(next_id++, std::move(socket));
      connections.emplace(connection->id, connection);
    }
    asio::co_spawn(connection->stream.get_executor(), serve(connection),
                   [](const std::exception_ptr& error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       logger()->error("connection ended by an exception: {}", e.what());
                     } catch (...) {
                       logger()->error("connection ended by an exception");
                     }
                   });
  }
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  // Erases the map entry however the coroutine ends, even when a suspended frame is destroyed.
  // Declared after self, it runs while the Impl is still held.
  struct Deregister {
    Impl& server;
    std::uint64_t id;
    ~Deregister() { server.remove(id); }
  } deregister{*this, connection->id};

  // Where the connection is with its current request: decides whether a 500 can still be sent
  // when something throws.
  bool request_open = false;
  bool reply_started = false;
  // Carries the error out of the catch blocks, because C++ forbids co_await inside a handler and
  // sending the 500 needs it.
  std::string failure;
  try {
    co_await serve_requests(*connection, request_open, reply_started);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    logger()->error("connection ended by an exception: {}", failure);
    // A 500 fits only between a complete head and the start of an answer: earlier there is no
    // request to answer, later it could land inside another response.
    if (request_open && !reply_started) {
      try {
        co_await write_reply(*connection,
                             status_reply(http::status::internal_server_error, "internal error"),
                             false);
      } catch (...) {
        // The connection closes below either way.
      }
    }
  }
  beast::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->stream.close();
}

asio::awaitable<void> HttpServer::Impl::serve_requests(Connection& connection, bool& request_open,
                                                       bool& reply_started) {
  auto& stream = connection.stream;
  // Declared outside the loop because a read may take in bytes of the next request, which the next
  // parser needs.
  beast::flat_buffer buffer;
  while (!connection.closing && !stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.body_limit);

    // While this is false, stop may close the stream under the read. Nothing suspends between the
    // loop test and the read, so a stop handler runs before the test or during the wait.
    connection.busy = false;
    // A deadline set by expires_after stays in force until replaced, so the phases set their own:
    // idle here, io_timeout for the body and again for the answer.
    stream.expires_after(options.idle_timeout);
    auto read = co_await zorv::http::read_request(stream, buffer, parser, ReadUntil::Head);
    connection.busy = true;
    if (read) {
      request_open = true;
      if (auto why = zorv::http::framing_error(parser.get(), parser.get().version())) {
        // The end of this request is uncertain: what follows cannot be read as a next request.
        reply_started = true;
        co_await write_reply(
            connection, status_reply(http::status::bad_request, "malformed HTTP request: " + *why),
            false);
        co_await zorv::http::linger(stream);
        break;
      }
      stream.expires_after(options.io_timeout);
      if (parser.get()[http::field::expect] == "100-continue") {
        // The client may hold back its body until this interim answer arrives. 11 is Beast's
        // notation for HTTP/1.1.
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
        if (ec) break;
      }
      read = co_await zorv::http::read_request(stream, buffer, parser, ReadUntil::End);
    }
    // read holds the outcome of the last read, head or body. The id is null because the body was
    // not parsed as JSON, so the caller's id is unknown.
    if (read.failure == ReadFailure::BodyTooLarge) {
      std::string body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)";
      json::append_string(body, "Invalid Request: body larger than the limit of " +
                                    std::to_string(options.body_limit) + " bytes");
      body += "}}";
      reply_started = true;
      co_await write_reply(connection, json_reply(http::status::payload_too_large, body), false);
      co_await zorv::http::linger(stream);
      break;
    }
    if (!read) {
      if (auto status = zorv::http::failure_status(read.failure)) {
        reply_started = true;
        co_await write_reply(
            connection, status_reply(static_cast<http::status>(*status), failure_message(read)),
            false);
        co_await zorv::http::linger(stream);
      }
      break;
    }

    auto request = parser.release();
    bool keep_alive = request.keep_alive();
    Reply reply = co_await route(request);
    // Tested again because stop may have arrived while route was suspended; the answer then
    // carries Connection: close.
    keep_alive = keep_alive && !connection.closing && !stopping;
    reply_started = true;
    bool written = co_await write_reply(connection, std::move(reply), keep_alive);
    // Back to the state between requests: an exception during the next head read must not produce
    // a 500.
    request_open = false;
    reply_started = false;
    if (!written || !keep_alive) break;
  }
}

// Tests the path before the method, so an unknown path gives 404 whatever the method, and a known
// path with the wrong method gives 405.
asio::awaitable<Reply> HttpServer::Impl::route(http::request<http::string_body>& request) {
  std::string_view path = target_path(request.target());
  if (path == "/rpc") {
    if (request.method() != http::verb::post) {
      co_return status_reply(http::status::method_not_allowed, "use POST", "POST");
    }
    RpcAnswer answer = co_await dispatcher->handle(std::move(request.body()));
    co_return Reply{http::status::ok, "application/json", {}, std::move(answer)};
  }
  if (path == "/health") {
    if (request.method() != http::verb::get) {
      co_return status_reply(http::status::method_not_allowed, "use GET", "GET");
    }
    // The dimensions of each quality level and the model's identity let a client tell whether
    // vectors it kept came from this model.
    const EmbeddingModel& model = dispatcher->model();
    std::string body = R"({"dimensions":{)";
    // Writes one key per level, with a comma before all but the first: level 3 with 768 dimensions
    // adds ,"3":768. The '0' + q digit needs single-digit levels.
    for (protocol::QualityLevel q = 1; q <= 4; ++q) {
      if (q > 1) body += ',';
      body += '"';
      body += static_cast<char>('0' + q);
      body += R"(":)";
      json::append_int(body, static_cast<std::int64_t>(model.dimensions(q)));
    }
    body += R"(},"model":)";
    json::append_string(body, model.name());
    body += R"(,"model_id":)";
    json::append_string(body, dispatcher->model_identity());
    body += R"(,"status":"ok"})";
    co_return json_reply(http::status::ok, std::move(body));
  }
  co_return status_reply(http::status::not_found, "not found");
}

// Takes the Reply by value so the body stays in this coroutine's frame until the write ends.
// Returns false when the write fails or times out.
asio::awaitable<bool> HttpServer::Impl::write_reply(Connection& connection, Reply reply,
                                                    bool keep_alive) {
  std::string head = "HTTP/1.1 ";
  json::append_int(head, static_cast<int>(reply.status));
  head += ' ';
  head += http::obsolete_reason(reply.status);
  head += "\r\nServer: zorv_embedderd\r\nContent-Type: ";
  head += reply.content_type;
  head += "\r\nContent-Length: ";
  // Must equal the summed size of the parts, or a client would misplace the start of the next
  // answer.
  json::append_int(head, static_cast<std::int64_t>(reply.body.size()));
  head += keep_alive ? "\r\nConnection: keep-alive" : "\r\nConnection: close";
  if (!reply.allow.empty()) {
    head += "\r\nAllow: ";
    head += reply.allow;
  }
  head += "\r\n\r\n";

  // Sends head and body parts in one gathered write without joining them. The entries point into
  // head and reply, so neither may change until the write is done.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(reply.body.parts.size() + 1);
  buffers.emplace_back(asio::buffer(head));
  for (const auto& part : reply.body.parts) {
    if (!part.empty()) buffers.emplace_back(asio::buffer(part));
  }
  connection.stream.expires_after(options.io_timeout);
  auto [ec, written] = co_await asio::async_write(connection.stream, buffers, kTuple);
  co_return !ec;
}

void HttpServer::Impl::remove(std::uint64_t id) {
  MutexLock lock(mutex);
  connections.erase(id);
}

void HttpServer::Impl::stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit stop,
  // returns here.
  if (stopping.exchange(true)) return;
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
  });
  // Strong pointers keep the connections alive until the posted handlers have run; collecting them
  // first keeps the posting outside the lock.
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(mutex);
    for (auto& [id, weak] : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->stream.get_executor(), [connection] {
      connection->closing = true;
      // Closing cancels the pending read of an idle connection. A busy one sees closing once its
      // answer is ready and ends after sending it.
      if (!connection->busy) connection->stream.close();
    });
  }
}

// Spawns the accept loop only once the socket listens, so a returned error leaves no coroutine
// running.
Result<std::shared_ptr<HttpServer>> HttpServer::start(
    asio::io_context& io, ServerOptions options, std::shared_ptr<const RpcDispatcher> dispatcher) {
  // make_address parses numeric addresses and resolves no names, hence the mapping for localhost.
  std::string host = options.address == "localhost" ? "127.0.0.1" : options.address;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid listen address '" + options.address + "': " + ec.message());
  tcp::endpoint endpoint(address, options.port);

  auto impl = std::make_shared<Impl>(io, std::move(options), std::move(dispatcher));
  auto& acceptor = impl->acceptor;
  std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return fail("cannot open a socket for " + where, system_error("", ec));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("cannot bind " + where, system_error("", ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("cannot listen on " + where, system_error("", ec));
  }
  // Asks the socket, because with port 0 the system chooses. Set before start returns and not
  // changed later, so port() needs no lock.
  impl->bound_port = acceptor.local_endpoint(ec).port();
  asio::co_spawn(acceptor.get_executor(), impl->accept_loop(), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      logger()->error("accept loop ended by an exception: {}", error.what());
    }
  });
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Requests the stop without waiting; coroutines still running hold the Impl themselves.
HttpServer::~HttpServer() {
  impl_->stop();
}

std::uint16_t HttpServer::port() const {
  return impl_->bound_port;
}

void HttpServer::stop() {
  impl_->stop();
}

std::size_t HttpServer::connection_count() const {
  MutexLock lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace zorv::embedderd
