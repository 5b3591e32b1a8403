/*
 * Sends RPC calls and health requests over the service's Unix socket and reports failures as a
 * CallError. connect_service() resolves the socket path and builds the client, whose calls share
 * one HTTP connection that is closed and reopened for a single retry. Failures without a usable
 * answer get the code 0.
 */
#include "cli/service_client.h"

#include "protocol/paths.h"

namespace zorv::cli {

// http_ is built from the member because the parameter has been moved from, so socket_path_ must
// be declared before http_ in the class.
ServiceClient::ServiceClient(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), http_(socket_path_, timeout) {}

std::string ServiceClient::not_running_message() const {
  return "zorv_embedder_server is not running (no answer on " + socket_path_ +
         "); start it with `zorv_embedder --start`";
}

std::expected<nlohmann::json, CallError> ServiceClient::call(const std::string& method,
                                                             const nlohmann::json& params) {
  auto answer = http_.rpc(method, params, next_id_++);
  // The prefix "connect " marks a failure to reach the socket, where a retry is skipped. Both this
  // test and the one below depend on that wording of the HTTP client's errors.
  if (!answer && !answer.error().message().starts_with("connect ")) {
    // The service closes connections that stayed idle; one fresh connection is tried. Every
    // method the tool calls may be repeated safely (adding the same ids again replaces them).
    http_.close();
    answer = http_.rpc(method, params, next_id_++);
  }
  if (!answer) {
    if (answer.error().message().starts_with("connect ")) {
      return std::unexpected(CallError{0, not_running_message()});
    }
    return std::unexpected(
        CallError{0, "service call " + method + " failed: " + answer.error().chain()});
  }
  if (answer->contains("error")) {
    const auto& e = (*answer)["error"];
    // -32000 is used when the error object carries no code.
    int code = e.value("code", -32000);
    std::string message = e.contains("message") && e["message"].is_string()
                              ? e["message"].get<std::string>()
                              : e.dump();
    return std::unexpected(CallError{code, message});
  }
  if (!answer->contains("result")) {
    return std::unexpected(CallError{-32000, "service answered " + method + " without a result"});
  }
  return std::move((*answer)["result"]);
}

std::expected<nlohmann::json, CallError> ServiceClient::health() {
  auto res = http_.request("GET", "/health");
  if (!res) {
    http_.close();
    res = http_.request("GET", "/health");
  }
  if (!res) return std::unexpected(CallError{0, not_running_message()});
  if (res->status != 200) {
    return std::unexpected(
        CallError{0, "service health check answered HTTP " + std::to_string(res->status)});
  }
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  // A 200 answer with an unreadable body still counts as healthy; the caller gets an empty object.
  if (body.is_discarded()) body = nlohmann::json::object();
  return body;
}

std::string describe(const CallError& error, const std::string& method) {
  if (error.code == kMethodNotFound) {
    return "this zorv_embedder_server does not offer \"" + method +
           "\" yet (it answered \"Method not found\")";
  }
  return error.message;
}

Result<ServiceClient> connect_service(const protocol::Config& config) {
  auto path = protocol::socket_path(config);
  if (!path) return std::unexpected(path.error());
  return ServiceClient(*path);
}

}  // namespace zorv::cli
