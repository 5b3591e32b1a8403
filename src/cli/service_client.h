#pragma once
// The command-line tool's view of the running service: where its socket is (the service's own
// rules and environment variables) and JSON-RPC calls whose failures read as one clear line.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "http/client/unix_http_client.h"
#include "protocol/config.h"

namespace zorv::cli {

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kNamespaceNotFound = -32004;

// Why a call failed: code 0 for transport failures (the service is not reachable), otherwise the
// JSON-RPC error code the service answered with.
struct CallError {
  int code = 0;
  std::string message;
};

class ServiceClient {
 public:
  explicit ServiceClient(std::string socket_path,
                         std::chrono::milliseconds timeout = std::chrono::minutes(10));

  const std::string& socket_path() const { return socket_path_; }

  // Calls `method`; the result member on success.
  std::expected<nlohmann::json, CallError> call(const std::string& method,
                                                const nlohmann::json& params = nullptr);
  // GET /health; the parsed body when the service answers 200.
  std::expected<nlohmann::json, CallError> health();

  // The one line shown when the service does not answer.
  std::string not_running_message() const;

 private:
  std::string socket_path_;
  http::UnixHttpClient http_;
  int next_id_ = 1;
};

// A client of the service whose socket the configuration names (the service's own rules).
Result<ServiceClient> connect_service(const protocol::Config& config);

// One line for a failed call of `method`: the service's message, with a plain statement of what
// is missing when the service does not know the method.
std::string describe(const CallError& error, const std::string& method);

}  // namespace zorv::cli
