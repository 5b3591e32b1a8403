#include "server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"

namespace zorv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A connection that sends no complete request head for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{300};
// Reading a body or writing a reply may take at most this long.
constexpr std::chrono::seconds kTransferTimeout{120};
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::optional<std::string_view> header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

http::response<http::string_body> to_response(HttpReply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive && !reply.close);
  res.prepare_payload();
  return res;
}

asio::awaitable<beast::error_code> write_reply(Stream& stream, HttpReply reply, unsigned version,
                                               bool keep_alive) {
  auto res = to_response(std::move(reply), version, keep_alive);
  stream.expires_after(kTransferTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
  co_return ec;
}

// A bare reply for requests whose head could not be parsed.
asio::awaitable<void> write_raw_error(Stream& stream, unsigned status, std::string_view text) {
  HttpReply reply{status, "text/plain; charset=utf-8", std::string(text), {}, true};
  co_await write_reply(stream, std::move(reply), 11, false);
}

// After answering a request whose body was left unread, reads and discards what the client is
// still sending (bounded in time and size) before closing, so that the client gets to read the
// answer instead of a connection reset.
asio::awaitable<void> linger(Stream& stream) {
  constexpr std::size_t kMaxDiscard = 64 * 1024 * 1024;
  beast::error_code ec;
  stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
  std::vector<char> scratch(64 * 1024);
  std::size_t discarded = 0;
  stream.expires_after(std::chrono::seconds(5));
  while (discarded < kMaxDiscard) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAsTuple);
    if (rec) break;
    discarded += n;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket,
                                       std::shared_ptr<const Router> router) {
  static auto log = log::get("zorv::server");
  Stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    head_parser.body_limit(boost::none);
    stream.expires_after(kIdleTimeout);
    std::size_t n = 0;
    std::tie(ec, n) = co_await http::async_read_header(stream, buffer, head_parser, kAsTuple);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == beast::error::timeout || ec == asio::error::operation_aborted) {
        break;
      }
      if (ec == http::error::header_limit) {
        co_await write_raw_error(stream, 431, "Request header fields too large");
      } else if (head_parser.got_some()) {
        co_await write_raw_error(stream, 400, "Bad request: " + ec.message());
      }
      log->debug("Unix socket connection error: {}", ec.message());
      break;
    }

    const auto& req = head_parser.get();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    std::string method(req.method_string());
    std::string target(req.target());
    // The head parser's fields go away when the body is read, so keep copies of what routing
    // and the handlers look at.
    auto copy = [&](std::string_view name) -> std::optional<std::string> {
      auto v = header(req, name);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    const auto content_type = copy("content-type");
    const auto context = copy("x-zorv-context");
    const auto claims = copy("x-zorv-claims");
    const auto forwarded_prefix = copy("x-forwarded-prefix");
    auto view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    RequestHead head;
    head.method = method;
    head.target = target;
    head.has_content_type = content_type.has_value();
    head.content_type = content_type ? std::string_view(*content_type) : std::string_view();
    head.is_preflight = req.method() == http::verb::options &&
                        header(req, "access-control-request-method").has_value();
    head.context = view(context);
    head.claims = view(claims);
    head.forwarded_prefix = view(forwarded_prefix);
    const bool expects_continue =
        beast::iequals(header(req, "expect").value_or(""), "100-continue");
    const auto declared_length = head_parser.content_length();

    auto [policy, reply] = router->route(head);

    // Read (or skip) the body so that the next request starts at the right place.
    std::string body;
    bool body_ok = true;
    if (!head_parser.is_done()) {
      const bool wanted = policy == BodyPolicy::ReadJson;
      if (declared_length && *declared_length > kMaxJsonBody) {
        body_ok = false;
      } else {
        if (wanted && expects_continue) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          stream.expires_after(kTransferTimeout);
          std::tie(ec, n) = co_await http::async_write(stream, cont, kAsTuple);
          if (ec) break;
        }
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(kMaxJsonBody);
        stream.expires_after(kTransferTimeout);
        std::tie(ec, n) = co_await http::async_read(stream, buffer, body_parser, kAsTuple);
        if (ec == http::error::body_limit) {
          body_ok = false;
        } else if (ec) {
          if (wanted) {
            co_await write_reply(stream, Router::body_read_failed(ec.message()), version, false);
          }
          log->debug("Unix socket connection error: {}", ec.message());
          break;
        } else {
          body = std::move(body_parser.get().body());
        }
      }
    }

    if (policy == BodyPolicy::ReadJson) {
      // GCC 12 mishandles co_await inside a conditional expression, so branch explicitly.
      if (body_ok) {
        reply = co_await router->handle_json(head, std::move(body));
      } else {
        reply = Router::body_too_large();
      }
    } else if (!body_ok) {
      reply.close = true;  // the unread body cannot be skipped cheaply
    }
    const bool close = reply.close || !keep_alive;
    ec = co_await write_reply(stream, std::move(reply), version, keep_alive);
    if (ec) {
      log->debug("Unix socket connection error: {}", ec.message());
      break;
    }
    if (!body_ok) {
      co_await linger(stream);
      break;
    }
    if (close) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace zorv::server
