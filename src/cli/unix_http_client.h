#pragma once
// A small blocking HTTP/1.1 client over a Unix socket: the command-line tool's channel to the
// service, also used by tests and load drivers. Keeps the connection open between requests.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::cli {

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class UnixHttpClient {
 public:
  explicit UnixHttpClient(std::string socket_path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~UnixHttpClient();
  UnixHttpClient(UnixHttpClient&&) noexcept;
  UnixHttpClient& operator=(UnixHttpClient&&) noexcept;

  Result<HttpResponse> request(const std::string& method, const std::string& target,
                               const std::string& body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {});
  // POST /rpc with a JSON body; returns the whole response.
  Result<HttpResponse> post_json(const std::string& target, const std::string& body);
  // Calls a JSON-RPC method and returns the parsed response object.
  Result<nlohmann::json> rpc(const std::string& method, const nlohmann::json& params = nullptr,
                             const nlohmann::json& id = 1);
  // Sends raw bytes and reads one response (or the error when the server closes).
  Result<HttpResponse> raw(const std::string& bytes);

  void close();

 private:
  Status ensure_connected();
  Result<HttpResponse> read_response();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::cli
