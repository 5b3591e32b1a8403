/*
 * Carries one JSON-RPC call as an HTTP POST over a Unix-domain socket and turns failures into
 * `OpenRpcError` values. call_unix_http takes an id, builds the envelope, and hands it to
 * http_post_unix, which maps the stage at which the exchange failed to an error kind. A reply that
 * did arrive is then checked for its status and after that for its encoding, and its text goes
 * back to the typed `call` for parsing.
 */
#include "openrpc/transport.h"

#include <boost/beast/http/status.hpp>
#include <cstdio>

#include "base/utf8.h"
#include "http/client/unix_http_client.h"

namespace zorv::openrpc {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Larger answers are refused rather than held in memory.
constexpr std::uint64_t kMaxAnswerBytes = 64ull << 20;

// The connection broke while the exchange was under way.
void report_connection_error(const std::string& text) {
  std::fprintf(stderr, "OpenRPC transport: connection error: %s\n", text.c_str());
}

// "404 Not Found"; just the number for a code without a standard reason phrase.
std::string status_line(unsigned status) {
  // int_to_status maps an unlisted code to `unknown`, whose reason is "<unknown-status>"; a code
  // such as 299 therefore prints as "299".
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace

asio::awaitable<OpenRpcResult<HttpReply>> http_post_unix(const std::string& socket_path,
                                                         const std::string& rpc_path,
                                                         const std::string& body,
                                                         Deadline deadline) {
  const http::HttpRequest request{"POST", rpc_path, body, {{"Content-Type", "application/json"}}};
  auto answer = co_await http::post_once(socket_path, request, deadline, kMaxAnswerBytes);
  if (answer) co_return HttpReply{answer->status, std::move(answer->body)};
  const auto& error = answer.error();
  // A time-out gets one fixed wording, whichever stage it struck.
  const std::string text = error.timed_out ? "operation timed out" : error.text;
  switch (error.stage) {
    case http::ClientError::Stage::connect:
      // Nothing is printed here: no exchange had begun, and the caller gets the socket path in the
      // error.
      co_return std::unexpected(
          OpenRpcError::connection("Failed to connect to " + socket_path + ": " + text));
    case http::ClientError::Stage::read_body:
      report_connection_error(text);
      co_return std::unexpected(OpenRpcError::transport("Failed to read response body: " + text));
    // Failures after connecting but before the body land here, a deadline that passes while
    // waiting for the answer among them.
    default:
      report_connection_error(text);
      co_return std::unexpected(OpenRpcError::transport("Request failed: " + text));
  }
}

OpenRpcTransport::OpenRpcTransport(std::string socket_path, std::string rpc_path)
    : socket_path_(std::move(socket_path)), rpc_path_(std::move(rpc_path)) {}

asio::awaitable<OpenRpcResult<std::string>> OpenRpcTransport::call_unix_http(
    std::string_view method, const OrderedJson& params, Deadline deadline) {
  // fetch_add returns the old value, so the first id is 1. The number is spent even if building or
  // sending the request then fails.
  const std::uint64_t id = next_id_.fetch_add(1);
  // A named local, because http_post_unix takes the body by reference and the coroutine frame
  // keeps it alive across the await.
  auto body = build_request_body(method, params, id);
  if (!body) co_return std::unexpected(std::move(body).error());

  auto reply = co_await http_post_unix(socket_path_, rpc_path_, *body, deadline);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // The status is judged before the encoding, so a 502 with a garbled body is still reported as
  // HTTP 502, its bad bytes replaced, and not as a deserialization error.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(OpenRpcError::transport("HTTP " + status_line(reply->status) +
                                                      " from " + rpc_path_ + ": " +
                                                      utf8::lossy(reply->body)));
  }
  if (auto bad = utf8::error_message(reply->body)) {
    co_return std::unexpected(
        OpenRpcError::deserialization("Response is not valid UTF-8: " + *bad));
  }
  // The explicit move avoids a copy: a member of `reply` is not moved implicitly on co_return.
  co_return std::move(reply->body);
}

}  // namespace zorv::openrpc
