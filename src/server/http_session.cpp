#include "server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "http/body_reader.h"
#include "http/framing.h"
#include "http/linger.h"
#include "http/request_reader.h"
#include "http/timed_socket.h"
#include "server/reply_bytes.h"

namespace zorv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = zorv::http::TimedSocket<asio::local::stream_protocol::socket>;
using zorv::http::ReadFailure;
using zorv::http::ReadUntil;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("zorv::server");
  return log;
}

std::optional<std::string_view> header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Where the connection is with its current request; decides whether a 500 can still be sent
// when something throws. Also carries the connection's time-outs.
struct Progress {
  SessionTimeouts timeouts;
  bool request_open = false;   // a request head was read and has not been answered yet
  bool reply_started = false;  // bytes of its answer may be on the wire
};

asio::awaitable<beast::error_code> write_reply(Stream& stream, Progress& progress, HttpReply reply,
                                               unsigned version, bool keep_alive) {
  const std::string bytes = reply_bytes(std::move(reply), version, keep_alive);
  progress.reply_started = true;
  // Most answers fit in the socket's send buffer, and one non-blocking send finishes them here.
  // An asynchronous write that completes at once still ends through a handler posted to the
  // event loop, which makes the loop poll the reactor once more: on a small request that is a
  // good part of the whole cost. Whatever the send leaves is written asynchronously.
  beast::error_code ec;
  std::size_t sent = stream.socket().write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    ec = {};
    sent = 0;
  }
  if (!ec && sent < bytes.size()) {
    stream.expires_after(progress.timeouts.transfer);
    auto [write_ec, n] = co_await asio::async_write(
        stream, asio::buffer(bytes.data() + sent, bytes.size() - sent), kAsTuple);
    ec = write_ec;
  }
  progress.request_open = false;
  progress.reply_started = false;
  co_return ec;
}

// A bare reply that ends the connection, for requests that cannot be routed or framed.
asio::awaitable<void> write_raw_error(Stream& stream, Progress& progress, unsigned status,
                                      std::string_view text) {
  HttpReply reply{status, "text/plain; charset=utf-8", std::string(text), {}, true};
  co_await write_reply(stream, progress, std::move(reply), 11, false);
}

// Serves requests until the connection ends. Everything it throws is handled by the caller.
asio::awaitable<void> serve_requests(Stream& stream, const Router& router,
                                     ConnectionSet::Member* member, const ConnectionSet* set,
                                     Progress& progress) {
  auto log = logger();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> head_parser;
    head_parser.body_limit(boost::none);
    stream.expires_after(progress.timeouts.idle);
    if (member != nullptr) member->idle = true;
    auto outcome = co_await zorv::http::read_request(stream, buffer, head_parser, ReadUntil::Head);
    if (member != nullptr) member->idle = false;
    if (!outcome) {
      if (auto status = zorv::http::failure_status(outcome.failure)) {
        co_await write_raw_error(stream, progress, *status, zorv::http::failure_text(outcome));
        log->debug("Unix socket connection error: {}", zorv::http::failure_text(outcome));
      }
      break;
    }
    progress.request_open = true;

    const auto& req = head_parser.get();
    const unsigned version = req.version();
    if (auto why = zorv::http::framing_error(req, version)) {
      // The end of this request is uncertain: whatever follows cannot be read as a next request.
      co_await write_raw_error(stream, progress, 400, "Bad request: " + *why);
      co_await zorv::http::linger(stream);
      break;
    }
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

    auto [policy, reply] = router.route(head);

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
          stream.expires_after(progress.timeouts.transfer);
          auto [ec, n] = co_await http::async_write(stream, cont, kAsTuple);
          if (ec) break;
        }
        // One deadline for the whole body, however many reads it takes.
        stream.expires_after(progress.timeouts.transfer);
        zorv::http::ReadOutcome read;
        if (declared_length) {
          // A sized body goes straight into its string; a chunked one through the parser.
          read = co_await zorv::http::read_sized_body(
              stream, buffer, static_cast<std::size_t>(*declared_length), body);
        } else {
          http::request_parser<http::string_body> body_parser(std::move(head_parser));
          body_parser.body_limit(kMaxJsonBody);
          read = co_await zorv::http::read_request(stream, buffer, body_parser, ReadUntil::End);
          if (read) body = std::move(body_parser.get().body());
        }
        if (read.failure == ReadFailure::BodyTooLarge) {
          body_ok = false;
        } else if (read.failure == ReadFailure::Malformed) {
          if (wanted) {
            co_await write_reply(stream, progress, Router::body_read_failed(read.what), version,
                                 false);
          }
          log->debug("Unix socket connection error: {}", read.what);
          break;
        } else if (!read) {
          // Oversize trailer or chunk line, a parser fault, or the client went away.
          if (auto status = zorv::http::failure_status(read.failure)) {
            co_await write_raw_error(stream, progress, *status, zorv::http::failure_text(read));
            co_await zorv::http::linger(stream);
          }
          log->debug("Unix socket connection error: {}", zorv::http::failure_text(read));
          break;
        }
      }
    }

    // No deadline while the request is handled; the answer's write sets its own.
    stream.expires_never();
    if (policy == BodyPolicy::ReadJson) {
      // GCC 12 mishandles co_await inside a conditional expression, so branch explicitly.
      if (body_ok) {
        reply = co_await router.handle_json(head, std::move(body));
      } else {
        reply = Router::body_too_large();
      }
    } else if (!body_ok) {
      reply.close = true;  // the unread body cannot be skipped cheaply
    }
    // While the service drains, each connection ends after the answer in hand.
    const bool stay = keep_alive && (set == nullptr || !set->draining());
    const bool close = reply.close || !stay;
    auto ec = co_await write_reply(stream, progress, std::move(reply), version, stay);
    if (ec) {
      log->debug("Unix socket connection error: {}", ec.message());
      break;
    }
    if (!body_ok) {
      co_await zorv::http::linger(stream);
      break;
    }
    if (close) break;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket,
                                       std::shared_ptr<const Router> router,
                                       std::shared_ptr<ConnectionSet> connections,
                                       SessionTimeouts timeouts) {
  Stream stream(std::move(socket));
  // Writes first try a send that never waits (see write_reply).
  beast::error_code nb_ec;
  stream.socket().non_blocking(true, nb_ec);
  std::shared_ptr<ConnectionSet::Member> member;
  std::optional<ConnectionSet::Registration> registration;
  if (connections) {
    member = std::make_shared<ConnectionSet::Member>();
    member->executor = stream.get_executor();
    member->cancel_read = [&stream] { stream.cancel(); };
    registration.emplace(*connections, member);
    if (connections->draining()) co_return;
  }

  Progress progress{timeouts};
  std::string failure;
  try {
    co_await serve_requests(stream, *router, member.get(), connections.get(), progress);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    logger()->debug("Unix socket connection error: {}", failure);
    if (progress.request_open && !progress.reply_started) {
      try {
        co_await write_raw_error(stream, progress, 500, "Internal server error");
      } catch (...) {
        // The connection closes below either way.
      }
    }
  }
  if (member) member->idle = false;
  beast::error_code ignored;
  stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace zorv::server
