/*
 * Sends HTTP requests over a Unix socket and blocks until the answer is read. The connection is
 * opened by the first request and kept for later ones, until an error or the server's wish to
 * close drops it; the next request then connects again. rpc builds on post_json, which builds on
 * request, while raw skips the request building and shares only the connecting and reading steps.
 */
#include "cli/unix_http_client.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zorv::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The heap allocation stays put when the client is moved, so the socket's reference to `io`
// remains valid. `io` is declared before `socket` so that it is destroyed after it.
struct UnixHttpClient::Impl {
  std::string path;
  std::chrono::milliseconds timeout;
  asio::io_context io;
  std::optional<asio::local::stream_protocol::socket> socket;
  // May hold bytes read beyond one response, which belong to the next one on the same connection.
  // It must be cleared whenever the socket changes.
  beast::flat_buffer buffer;
};

UnixHttpClient::UnixHttpClient(std::string socket_path, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->timeout = timeout;
}

// Defaulted here, where Impl is complete, as unique_ptr needs for deletion. A moved-from client
// has no Impl and may only be destroyed or assigned to.
UnixHttpClient::~UnixHttpClient() = default;
UnixHttpClient::UnixHttpClient(UnixHttpClient&&) noexcept = default;
UnixHttpClient& UnixHttpClient::operator=(UnixHttpClient&&) noexcept = default;

void UnixHttpClient::close() {
  impl_->socket.reset();
  impl_->buffer.clear();
}

Status UnixHttpClient::ensure_connected() {
  if (impl_->socket) return {};
  // Stored in Impl only after connecting, so a failure leaves the client plainly unconnected.
  asio::local::stream_protocol::socket s(impl_->io);
  boost::system::error_code ec;
  s.connect(asio::local::stream_protocol::endpoint(impl_->path), ec);
  if (ec) return fail("connect " + impl_->path + ": " + ec.message());
  timeval tv{};
  // 1500 ms becomes 1 second and 500000 microseconds.
  tv.tv_sec = impl_->timeout.count() / 1000;
  tv.tv_usec = (impl_->timeout.count() % 1000) * 1000;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  impl_->socket.emplace(std::move(s));
  impl_->buffer.clear();
  return {};
}

Result<HttpResponse> UnixHttpClient::read_response() {
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 2 GiB; a larger one fails the read.
  parser.body_limit(1ull << 31);
  boost::system::error_code ec;
  http::read(*impl_->socket, impl_->buffer, parser, ec);
  if (ec) {
    // A partly read response would be mistaken for the start of the next, so the connection is
    // given up.
    close();
    return fail("read: " + ec.message());
  }
  HttpResponse out;
  auto& res = parser.get();
  out.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated, the last value wins.
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(res.body());
  if (!res.keep_alive()) close();
  return out;
}

Result<HttpResponse> UnixHttpClient::request(
    const std::string& method, const std::string& target, const std::string& body,
    std::vector<std::pair<std::string, std::string>> headers) {
  ZORV_RETURN_IF_ERROR(ensure_connected());
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "localhost");
  // Applied after the default host, so a caller's own host header replaces it.
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST") req.body() = body;
  // Must follow the body, from which it works out Content-Length.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(*impl_->socket, req, ec);
  if (ec) {
    close();
    return fail("write: " + ec.message());
  }
  return read_response();
}

Result<HttpResponse> UnixHttpClient::post_json(const std::string& target, const std::string& body) {
  return request("POST", target, body, {{"content-type", "application/json"}});
}

Result<nlohmann::json> UnixHttpClient::rpc(const std::string& method, const nlohmann::json& params,
                                           const nlohmann::json& id) {
  nlohmann::json req{{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  // Null stands for no parameters: JSON-RPC lets `params` be left out but not be null.
  if (!params.is_null()) req["params"] = params;
  auto res = post_json("/rpc", req.dump());
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    return fail("HTTP " + std::to_string(res->status) + ": " + res->body);
  }
  // With exceptions off, bad input gives a discarded value. A JSON-RPC error object parses
  // normally and is returned as a success for the caller to inspect.
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) return fail("invalid JSON answer: " + res->body);
  return parsed;
}

Result<HttpResponse> UnixHttpClient::raw(const std::string& bytes) {
  ZORV_RETURN_IF_ERROR(ensure_connected());
  boost::system::error_code ec;
  asio::write(*impl_->socket, asio::buffer(bytes), ec);
  if (ec) {
    close();
    return fail("write: " + ec.message());
  }
  return read_response();
}

}  // namespace zorv::cli
