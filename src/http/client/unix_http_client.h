#pragma once
// The one HTTP/1.1 client over a Unix socket: the command-line tool's channel to the service,
// the MCP bridge's, the process-manager transport's, and the tests' and load drivers'.
//
// Two forms share one exchange:
// - `UnixHttpClient`, blocking: keeps its connection open between requests (keep-alive), bounds
//   each step (connect, send, read) by its timeout, and may send a request once more on a fresh
//   connection when a kept-alive one turns out to have been closed by the server meanwhile;
// - `post_once`, awaitable: one POST on a new connection, closed afterwards, bounded by an
//   optional deadline, for callers that run on an event loop.
//
// Failures come back as `ClientError`, which says how far the exchange got, so that each caller
// words its own messages.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::http {

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ClientError {
  enum class Stage {
    connect,      // no connection was made
    write,        // the request could not be sent
    read_header,  // the answer's status line and fields did not arrive
    read_body,    // the answer's body did not arrive
  };
  Stage stage = Stage::connect;
  std::string text;        // the system's description of the failure
  bool timed_out = false;  // a timeout or deadline passed
  bool got_answer_bytes = false;
};

struct HttpRequest {
  std::string method = "POST";
  std::string target = "/";
  std::string body;
  // Sent after "Host: localhost", in this order and spelling.
  std::vector<std::pair<std::string, std::string>> headers;
};

class UnixHttpClient {
 public:
  struct Options {
    // Bounds each step of an exchange: connecting, sending, reading the answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Answers with larger bodies are refused rather than held in memory.
    std::uint64_t body_limit = 1ull << 31;
    // A request on a kept-alive connection that fails before any answer byte arrives is sent
    // once more on a fresh connection. Only for requests that may safely be repeated.
    bool resend_on_stale_connection = false;
  };

  explicit UnixHttpClient(std::string socket_path, Options options);
  explicit UnixHttpClient(std::string socket_path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~UnixHttpClient();
  UnixHttpClient(UnixHttpClient&&) noexcept;
  UnixHttpClient& operator=(UnixHttpClient&&) noexcept;

  const std::string& socket_path() const;

  // One exchange; the connection stays open when the answer allows it.
  std::expected<HttpResponse, ClientError> send(const HttpRequest& request);
  // Sends raw bytes as they are and reads one answer (or the error when the server closes).
  std::expected<HttpResponse, ClientError> send_raw(const std::string& bytes);

  // The same with failures as errors worded "connect <path>: …", "write: …" or "read: …".
  Result<HttpResponse> request(const std::string& method, const std::string& target,
                               const std::string& body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {});
  Result<HttpResponse> post_json(const std::string& target, const std::string& body);
  // Calls a JSON-RPC method on "/rpc" and returns the parsed answer object.
  Result<nlohmann::json> rpc(const std::string& method, const nlohmann::json& params = nullptr,
                             const nlohmann::json& id = 1);
  Result<HttpResponse> raw(const std::string& bytes);

  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "connect <path>: …", "write: …" or "read: …".
Error describe(const ClientError& error, const std::string& socket_path);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// POSTs `request` on a new connection to `socket_path`, reads the whole answer and closes the
// connection. No time limit applies without a deadline. The arguments must outlive the call:
// GCC 12 may destroy temporaries of a co_await expression twice, so callers pass named objects.
boost::asio::awaitable<std::expected<HttpResponse, ClientError>> post_once(
    const std::string& socket_path, const HttpRequest& request, const Deadline& deadline,
    std::uint64_t body_limit);

}  // namespace zorv::http
