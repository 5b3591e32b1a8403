#include "openrpc/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

#include "openrpc/utf8.h"

namespace zorv::openrpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using unix_socket = asio::local::stream_protocol;
using Stream = beast::basic_stream<unix_socket>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Larger answers are refused rather than held in memory.
constexpr std::uint64_t kMaxAnswerBytes = 64ull << 20;

std::string io_error_text(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

// The connection broke while the exchange was under way.
void report_connection_error(const std::string& text) {
  std::fprintf(stderr, "OpenRPC transport: connection error: %s\n", text.c_str());
}

// "404 Not Found"; just the number for a code without a standard reason phrase.
std::string status_line(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace

asio::awaitable<OpenRpcResult<HttpReply>> http_post_unix(const std::string& socket_path,
                                                         const std::string& rpc_path,
                                                         const std::string& body,
                                                         Deadline deadline) {
  Stream stream(co_await asio::this_coro::executor);
  auto arm = [&] {
    if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  };

  unix_socket::endpoint endpoint;
  try {
    endpoint = unix_socket::endpoint(socket_path);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        OpenRpcError::connection("Failed to connect to " + socket_path + ": " + e.what()));
  }
  arm();
  auto [cec] = co_await stream.async_connect(endpoint, kAsTuple);
  if (cec) {
    co_return std::unexpected(OpenRpcError::connection("Failed to connect to " + socket_path +
                                                       ": " + io_error_text(cec)));
  }

  http::request<http::string_body> req;
  try {
    req.method(http::verb::post);
    req.target(rpc_path);
    req.version(11);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::host, "localhost");
    req.body() = body;
    req.prepare_payload();
  } catch (const std::exception& e) {
    co_return std::unexpected(
        OpenRpcError::transport(std::string("Failed to build request: ") + e.what()));
  }

  arm();
  auto [wec, written] = co_await http::async_write(stream, req, kAsTuple);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  if (!wec) {
    arm();
    auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    wec = hec;
  }
  if (wec) {
    report_connection_error(io_error_text(wec));
    co_return std::unexpected(OpenRpcError::transport("Request failed: " + io_error_text(wec)));
  }

  arm();
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  if (rec) {
    report_connection_error(io_error_text(rec));
    co_return std::unexpected(
        OpenRpcError::transport("Failed to read response body: " + io_error_text(rec)));
  }
  beast::error_code ignored;
  stream.socket().shutdown(unix_socket::socket::shutdown_both, ignored);
  auto& res = parser.get();
  co_return HttpReply{res.result_int(), std::move(res.body())};
}

OpenRpcTransport::OpenRpcTransport(std::string socket_path, std::string rpc_path)
    : socket_path_(std::move(socket_path)), rpc_path_(std::move(rpc_path)) {}

asio::awaitable<OpenRpcResult<std::string>> OpenRpcTransport::call_unix_http(
    std::string_view method, const OrderedJson& params, Deadline deadline) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto body = build_request_body(method, params, id);
  if (!body) co_return std::unexpected(std::move(body).error());

  auto reply = co_await http_post_unix(socket_path_, rpc_path_, *body, deadline);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(OpenRpcError::transport("HTTP " + status_line(reply->status) +
                                                      " from " + rpc_path_ + ": " +
                                                      utf8_lossy(reply->body)));
  }
  if (auto bad = utf8_error(reply->body)) {
    co_return std::unexpected(
        OpenRpcError::deserialization("Response is not valid UTF-8: " + *bad));
  }
  co_return std::move(reply->body);
}

}  // namespace zorv::openrpc
