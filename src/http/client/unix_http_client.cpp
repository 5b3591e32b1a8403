/*
 * Sends HTTP/1.1 requests over a Unix domain socket and reads the whole answer into memory. The
 * coroutine `exchange` does one round trip: connect if needed, write, read the header, read the
 * body. UnixHttpClient runs it on a private io_context and blocks until it ends, keeping the
 * connection for the next call, so calls on one client must not overlap. `post_once` awaits the
 * same coroutine on the caller's executor with a connection of its own. Failures carry the stage
 * they happened in, which `describe` turns into text.
 */
#include "http/client/unix_http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <variant>

namespace zorv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using unix_socket = asio::local::stream_protocol;
using Stream = beast::basic_stream<unix_socket>;

namespace {

// Makes operations return their error code instead of throwing, so that `exchange` can close the
// connection and name the failed stage.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// How long each step may take: a fixed time per step, a deadline for the whole exchange, or
// neither.
struct Limit {
  // Starts afresh at each `arm`. An exchange arms before connecting, writing, reading the header
  // and reading the body, so 5 s per step allows up to 20 s in all.
  std::optional<std::chrono::milliseconds> per_step;
  // A fixed point in time: arming again does not move it, so it bounds all steps together.
  // `per_step` wins if both are set.
  Deadline deadline;

  void arm(Stream& stream) const {
    if (per_step) {
      stream.expires_after(*per_step);
    } else if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  }
};

struct Connection {
  // Empty means not connected.
  std::optional<Stream> stream;
  // May hold bytes read past the end of an answer. They belong to this stream, so `close` drops
  // both together.
  beast::flat_buffer buffer;

  void close() {
    stream.reset();
    buffer.clear();
  }
};

ClientError error_of(ClientError::Stage stage, const beast::error_code& ec,
                     bool got_bytes = false) {
  return ClientError{stage, ec.message(), ec == beast::error::timeout, got_bytes};
}

// A formed request, or bytes sent as they are.
using Outgoing = std::variant<const HttpRequest*, const std::string*>;

bhttp::request<bhttp::string_body> build(const HttpRequest& request) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), request.target, 11};
  // Beast gives `unknown` for a method it does not list; its text must then be set, or the method
  // would be lost.
  if (req.method() == bhttp::verb::unknown) req.method_string(request.method);
  req.set(bhttp::field::host, "localhost");
  // `set` replaces a field of the same name, so a caller's Host header overrides "localhost" and
  // the last of several equal names wins.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (!request.body.empty() || request.method == "POST") req.body() = request.body;
  // Derives Content-Length from the body, so it must come after the body is set. A POST with an
  // empty body announces length 0.
  req.prepare_payload();
  return req;
}

// One exchange on `c`, connecting first when it has no connection. The connection is closed
// after a failure and after an answer that does not keep it alive.
asio::awaitable<std::expected<HttpResponse, ClientError>> exchange(Connection& c,
                                                                   const std::string& path,
                                                                   Outgoing outgoing, Limit limit,
                                                                   std::uint64_t body_limit) {
  using Stage = ClientError::Stage;
  if (!c.stream) {
    unix_socket::endpoint endpoint;
    try {
      // Throws when the path is too long for a socket address. There is no stream yet, so nothing
      // needs closing.
      endpoint = unix_socket::endpoint(path);
    } catch (const std::exception& e) {
      co_return std::unexpected(ClientError{Stage::connect, e.what()});
    }
    c.stream.emplace(co_await asio::this_coro::executor);
    c.buffer.clear();
    limit.arm(*c.stream);
    auto [ec] = co_await c.stream->async_connect(endpoint, kAsTuple);
    if (ec) {
      c.close();
      co_return std::unexpected(error_of(Stage::connect, ec));
    }
  }

  beast::error_code wec;
  limit.arm(*c.stream);
  if (auto* request = std::get_if<const HttpRequest*>(&outgoing)) {
    // Declared outside the try block because the write refers to the message until it completes.
    std::optional<bhttp::request<bhttp::string_body>> req;
    try {
      req.emplace(build(**request));
    } catch (const std::exception& e) {
      c.close();
      co_return std::unexpected(ClientError{Stage::write, e.what()});
    }
    auto [ec, written] = co_await bhttp::async_write(*c.stream, *req, kAsTuple);
    wec = ec;
  } else {
    auto [ec, written] = co_await asio::async_write(
        *c.stream, asio::buffer(*std::get<const std::string*>(outgoing)), kAsTuple);
    wec = ec;
  }
  if (wec) {
    c.close();
    co_return std::unexpected(error_of(Stage::write, wec));
  }

  // A parser serves a single answer, so each exchange needs a new one, while the buffer carries
  // over with the connection.
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(body_limit);
  limit.arm(*c.stream);
  auto [hec, header_bytes] =
      co_await bhttp::async_read_header(*c.stream, c.buffer, parser, kAsTuple);
  if (hec) {
    // Tells whether any byte of the answer arrived, which later decides if the request may be sent
    // again.
    const bool got = parser.got_some();
    c.close();
    co_return std::unexpected(error_of(Stage::read_header, hec, got));
  }
  limit.arm(*c.stream);
  auto [bec, body_bytes] = co_await bhttp::async_read(*c.stream, c.buffer, parser, kAsTuple);
  if (bec) {
    c.close();
    // The header has been read in full by now, so answer bytes did arrive.
    co_return std::unexpected(error_of(Stage::read_body, bec, true));
  }

  HttpResponse out;
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Lower-cased so that lookups do not depend on the server's spelling. The cast matters because
    // `tolower` is undefined for negative values.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(res.body());
  if (!res.keep_alive()) c.close();
  co_return out;
}

}  // namespace

struct UnixHttpClient::Impl {
  std::string path;
  Options options;
  // Must stay declared before `connection`: members are destroyed in reverse order, and the stream
  // has to go before the context it runs on.
  asio::io_context io;
  Connection connection;

  std::expected<HttpResponse, ClientError> run(Outgoing outgoing) {
    const Limit limit{options.timeout, std::nullopt};
    for (int attempt = 0;; ++attempt) {
      // Read before the exchange, which may open or close the connection.
      const bool reused = connection.stream.has_value();
      std::expected<HttpResponse, ClientError> result;
      try {
        auto future = asio::co_spawn(
            io, exchange(connection, path, outgoing, limit, options.body_limit), asio::use_future);
        // `run` leaves the context stopped once it is out of work, and without a restart the next
        // `run` would return at once with the exchange not done.
        io.restart();
        io.run();
        // Does not wait, as `run` returned only after the exchange had ended; it rethrows what
        // escaped from it.
        result = future.get();
      } catch (const std::exception& e) {
        // An exception may leave the exchange half done, so the connection cannot be used again.
        connection.close();
        result = std::unexpected(ClientError{ClientError::Stage::write, e.what()});
      }
      // A kept-alive connection that the server closed meanwhile fails before any answer
      // arrives; the request goes once more on a fresh connection.
      const bool stale = !result && reused && !result.error().got_answer_bytes &&
                         result.error().stage != ClientError::Stage::connect;
      // A failed exchange leaves no connection behind, so the second attempt connects anew and its
      // result is final.
      if (stale && options.resend_on_stale_connection && attempt == 0) continue;
      return result;
    }
  }
};

UnixHttpClient::UnixHttpClient(std::string socket_path, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->options = options;
}

UnixHttpClient::UnixHttpClient(std::string socket_path, std::chrono::milliseconds timeout)
    : UnixHttpClient(std::move(socket_path), Options{.timeout = timeout}) {}

// Defaulted here rather than in the class, because destroying Impl needs its complete type.
UnixHttpClient::~UnixHttpClient() = default;
UnixHttpClient::UnixHttpClient(UnixHttpClient&&) noexcept = default;
UnixHttpClient& UnixHttpClient::operator=(UnixHttpClient&&) noexcept = default;

const std::string& UnixHttpClient::socket_path() const {
  return impl_->path;
}

void UnixHttpClient::close() {
  impl_->connection.close();
}

std::expected<HttpResponse, ClientError> UnixHttpClient::send(const HttpRequest& request) {
  // The request is borrowed by pointer, which works because `run` does not return before the
  // exchange has ended.
  return impl_->run(Outgoing(&request));
}

std::expected<HttpResponse, ClientError> UnixHttpClient::send_raw(const std::string& bytes) {
  return impl_->run(Outgoing(&bytes));
}

Error describe(const ClientError& error, const std::string& socket_path) {
  switch (error.stage) {
    case ClientError::Stage::connect:
      return Error("connect " + socket_path + ": " + error.text);
    case ClientError::Stage::write:
      return Error("write: " + error.text);
    // Both read stages share one wording; the path is named only for connection failures.
    default:
      return Error("read: " + error.text);
  }
}

Result<HttpResponse> UnixHttpClient::request(
    const std::string& method, const std::string& target, const std::string& body,
    std::vector<std::pair<std::string, std::string>> headers) {
  auto answer = send(HttpRequest{method, target, body, std::move(headers)});
  if (!answer) return std::unexpected(describe(answer.error(), impl_->path));
  return std::move(*answer);
}

Result<HttpResponse> UnixHttpClient::post_json(const std::string& target, const std::string& body) {
  return request("POST", target, body, {{"content-type", "application/json"}});
}

Result<nlohmann::json> UnixHttpClient::rpc(const std::string& method, const nlohmann::json& params,
                                           const nlohmann::json& id) {
  nlohmann::json req{{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  // Null parameters are left out of the request rather than sent as null.
  if (!params.is_null()) req["params"] = params;
  auto res = post_json("/rpc", req.dump());
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    return fail("HTTP " + std::to_string(res->status) + ": " + res->body);
  }
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) return fail("invalid JSON answer: " + res->body);
  // A JSON-RPC error object is returned like any other answer, so callers must look for "error"
  // themselves.
  return parsed;
}

Result<HttpResponse> UnixHttpClient::raw(const std::string& bytes) {
  auto answer = send_raw(bytes);
  if (!answer) return std::unexpected(describe(answer.error(), impl_->path));
  return std::move(*answer);
}

// The arguments are references held across suspensions, so they must outlive the awaited call. The
// method is taken from `request`, and a failed exchange is not repeated.
asio::awaitable<std::expected<HttpResponse, ClientError>> post_once(const std::string& socket_path,
                                                                    const HttpRequest& request,
                                                                    const Deadline& deadline,
                                                                    std::uint64_t body_limit) {
  Connection c;
  auto answer = co_await exchange(c, socket_path, Outgoing(&request), Limit{std::nullopt, deadline},
                                  body_limit);
  // A stream is left only after an answer that keeps the connection alive. Shutting it down tells
  // the server that no further request follows; an error here is ignored because the answer is
  // already complete.
  if (c.stream) {
    beast::error_code ignored;
    c.stream->socket().shutdown(unix_socket::socket::shutdown_both, ignored);
  }
  co_return answer;
}

}  // namespace zorv::http
