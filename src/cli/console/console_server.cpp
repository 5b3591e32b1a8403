/*
 * Serves the console over HTTP on the loopback address and passes permitted calls on to the
 * service's socket. serve_console makes the token, opens the listener and runs the event loop
 * until SIGINT or SIGTERM. Server.accept starts one serve coroutine per connection; serve reads a
 * request, lets decide judge it, calls forward if the decision says so, and writes the result. All
 * coroutines run on the thread inside io.run, so the shared options and site need no lock.
 */
#include "cli/console/console_server.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>

#include "cli/console/console_policy.h"
#include "http/client/unix_http_client.h"
#include "http/request_reader.h"

namespace zorv::cli::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Makes asio calls return the error code as the first tuple element instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 1 << 20 is 1,048,576 bytes, the most a request body may hold.
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::uint64_t kServiceAnswerLimit = std::uint64_t{256} << 20;
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kServiceDeadline = std::chrono::seconds(120);

// Turns 24 random bytes into 48 hex digits, which need no escaping in a URL or a cookie. If the
// random source fails, the error stops the console from starting.
Result<std::string> fresh_token() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("no random bytes for the access token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high four bits come first: 0xaf gives "a" (10), then "f" (15).
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Copies the value; an absent field becomes an empty string, which the Host and cookie checks in
// decide refuse.
std::string field(const bhttp::request<bhttp::string_body>& request, bhttp::field name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The answer when the service does not answer: the JSON-RPC error the page shows, with the id of
// the call it made.
ConsoleDecision service_down(const std::string& call_body, const std::string& why) {
  auto call = nlohmann::json::parse(call_body, nullptr, false);
  // A health request has an empty body, which parses to a discarded value, so its answer gets a
  // null id.
  nlohmann::json id = call.is_object() ? call.value("id", nlohmann::json()) : nlohmann::json();
  nlohmann::json body{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"error", {{"code", -32099}, {"message", "The service is not running: " + why}}}};
  return ConsoleDecision{ConsoleDecision::Action::answer, 502, "application/json", body.dump(), {}};
}

// Keeps a reference to the io_context, which must outlive it, as must the Server its running
// coroutines.
class Server {
 public:
  Server(asio::io_context& io, ConsoleOptions options, ConsoleSite site)
      : io_(io), options_(std::move(options)), site_(std::move(site)) {}

  asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Closing the acceptor cancels the pending accept, and that ends this loop. Other errors
      // concern one attempt, and the loop goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Detached: nothing waits for the connection, so a slow client does not hold up the next
      // accept.
      asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

 private:
  asio::awaitable<void> serve(beast::tcp_stream stream) {
    // Lives as long as the connection, because a read may already bring in bytes of the next
    // request.
    beast::flat_buffer buffer;
    try {
      for (;;) {
        // A Beast parser handles a single message, so each request gets a new one.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        stream.expires_after(kIdle);
        auto read =
            co_await zorv::http::read_request(stream, buffer, parser, zorv::http::ReadUntil::End);
        if (!read) break;
        auto& request = parser.get();
        // With doubtful framing the start of the next request is uncertain, so the connection ends
        // without an answer.
        if (zorv::http::framing_error(request, request.version())) break;
        // The body is moved out of the request; the later keep_alive call reads only the version
        // and headers.
        ConsoleRequest in{
            std::string(request.method_string()),       std::string(request.target()),
            field(request, bhttp::field::host),         field(request, bhttp::field::cookie),
            field(request, bhttp::field::content_type), std::move(request.body())};
        ConsoleDecision out = decide(site_, in);
        // forward takes the body by reference across its suspension, which works because `in`
        // stays in this frame until it returns.
        if (out.action != ConsoleDecision::Action::answer) out = co_await forward(out, in.body);
        const bool keep_alive = request.keep_alive();
        if (!co_await write(stream, out, keep_alive) || !keep_alive) break;
      }
    } catch (const std::exception&) {
      // One connection's failure ends that connection only.
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Exchanges one request with the service and turns `decision` into a plain answer. An
  // unreachable service also gives an answer, the 502 from service_down, so the caller always has
  // something to write.
  asio::awaitable<ConsoleDecision> forward(ConsoleDecision decision, const std::string& body) {
    zorv::http::HttpRequest request;
    if (decision.action == ConsoleDecision::Action::forward_rpc) {
      request.target = "/rpc";
      request.body = body;
      request.headers = {{"Content-Type", "application/json"}};
    } else {
      request.method = "GET";
      request.target = "/health";
    }
    const zorv::http::Deadline deadline = std::chrono::steady_clock::now() + kServiceDeadline;
    auto answer = co_await zorv::http::post_once(options_.socket_path, request, deadline,
                                                 kServiceAnswerLimit);
    if (!answer) {
      co_return service_down(body,
                             zorv::http::describe(answer.error(), options_.socket_path).chain());
    }
    decision.action = ConsoleDecision::Action::answer;
    // Only status, content type and body are taken over. Other headers of the service are dropped,
    // and write adds the console's own.
    decision.status = answer->status;
    decision.content_type = answer->header("content-type");
    if (decision.content_type.empty()) decision.content_type = "application/json";
    decision.body = std::move(answer->body);
    co_return decision;
  }

  static asio::awaitable<bool> write(beast::tcp_stream& stream, const ConsoleDecision& out,
                                     bool keep_alive) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(out.status), 11};
    response.set(bhttp::field::content_type, out.content_type);
    response.set(bhttp::field::cache_control, "no-store");
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    // Set after the fixed headers, so an entry with the same name would replace the fixed one.
    for (const auto& [name, value] : out.headers) response.set(name, value);
    response.body() = out.body;
    response.keep_alive(keep_alive);
    // Must follow the body assignment, since it derives Content-Length from the body.
    response.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, response, kTuple);
    co_return !ec;
  }

  asio::io_context& io_;
  ConsoleOptions options_;
  ConsoleSite site_;
};

}  // namespace

// Blocks until a signal arrives. `ready` is called once, after listening has succeeded; on an
// earlier failure it is not called and the error is returned.
Status serve_console(const ConsoleOptions& options,
                     const std::function<void(const std::string& url)>& ready) {
  auto token = fresh_token();
  if (!token) return std::unexpected(token.error());
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(options.ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v4::loopback()),
                               options.port);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted console bind its port while old connections on it are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("cannot listen on " + endpoint.address().to_string() + " port " +
                std::to_string(options.port) + ": " + ec.message());
  }
  // The port is read back from the socket: with options.port 0 the system picks one, and both the
  // URL and the Host check need the real number.
  ConsoleSite site{*token, acceptor.local_endpoint().port(), options.ipv6};
  Server server(io, options, site);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) {
    beast::error_code ignored;
    acceptor.close(ignored);
    // Ends io.run without waiting for open connections, so an answer in progress may be cut off.
    io.stop();
  });
  // This only queues the coroutine. Clients that connect before io.run starts wait in the listen
  // backlog, so `ready` may open the URL but should return soon.
  asio::co_spawn(io, server.accept(acceptor), asio::detached);
  ready(console_url(site));
  io.run();
  return {};
}

}  // namespace zorv::cli::console
