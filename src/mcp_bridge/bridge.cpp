/*
 * Takes an input line through a fixed sequence: trim, parse, check the shape, post to the service,
 * then turn the HTTP outcome into one output line. A line that fails a local check is answered, or
 * dropped, without contacting the service. The parsed message serves for inspection; what is
 * posted is the trimmed line itself. A missing "id" marks a notification and suppresses the
 * answer, even when the post failed.
 */
#include "mcp_bridge/bridge.h"

#include <nlohmann/json.hpp>

#include "base/json/json_util.h"

namespace zorv::mcp_bridge {

using Json = nlohmann::json;

namespace {

// Answers from the service are bounded by what the service builds; this only stops a runaway.
constexpr std::size_t kMaxAnswer = 256 * 1024 * 1024;

// `json::dump` writes the id and the message as JSON values, so an id "a" keeps its quotes. The
// text is joined by hand because `nlohmann::json` sorts its keys and would put "error" first.
std::string error_answer(const Json& id, int code, const std::string& message) {
  // The envelope keeps the order jsonrpc, id, error.
  return R"({"jsonrpc":"2.0","id":)" + json::dump(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":)" + json::dump(Json(message)) + "}}";
}

http::UnixHttpClient::Options client_options(std::chrono::milliseconds timeout) {
  return {.timeout = timeout, .body_limit = kMaxAnswer, .resend_on_stale_connection = true};
}

}  // namespace

// `client_` is built from the member because the parameter has been moved from, so `socket_path_`
// must stay declared before `client_`.
Bridge::Bridge(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), client_(socket_path_, client_options(timeout)) {}

Bridge::~Bridge() = default;

// Any HTTP status counts as an answer here; `failure` is written when the exchange itself failed.
std::optional<std::pair<unsigned, std::string>> Bridge::post(const std::string& body,
                                                             std::string& failure) {
  const http::HttpRequest request{
      "POST", "/mcp", body, {{"Content-Type", "application/json"}, {"Accept", "application/json"}}};
  auto answer = client_.send(request);
  if (!answer) {
    failure = answer.error().text;
    return std::nullopt;
  }
  return std::pair{answer->status, std::move(answer->body)};
}

std::optional<std::string> Bridge::handle_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;

  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    return error_answer(nullptr, kParseError, "Parse error: the line is not valid JSON");
  }
  // A JSON-RPC batch is an array, so it ends here too.
  if (!message.is_object()) {
    return error_answer(nullptr, kInvalidRequest,
                        "Invalid Request: expected one JSON-RPC message object per line");
  }
  const auto id = message.find("id");
  // An explicit "id": null counts as present, so such a message is answered.
  const bool has_id = id != message.end();
  const Json id_value = has_id ? *id : Json();
  if (!message.contains("method")) {
    // An answer from the client to a request of the server: the service sends none, so there
    // is nothing to pass on.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return error_answer(id_value, kInvalidRequest, "Invalid Request: missing method");
  }

  std::string failure;
  auto answer = post(std::string(line), failure);
  if (!has_id) return std::nullopt;  // notifications get no answer, whatever happened
  if (!answer) {
    return error_answer(id_value, kServiceUnavailable,
                        "zorv_embedder_server is not reachable at " + socket_path_ + " (" +
                            failure +
                            "). Start it with scripts/run.sh from the project folder, or run "
                            "zorv_embedder_server with zorv_embedderd running; set "
                            "ZORV_EMBEDDER_SOCKET if it listens elsewhere.");
  }
  auto& [status, body] = *answer;
  if (status != 200) {
    // For example, 422 gives -32600, while 500 or 202 gives -32603.
    const int code = status == 400 || status == 413 || status == 415 || status == 422
                         ? kInvalidRequest
                         : kInternalError;
    return error_answer(id_value, code,
                        "The service answered HTTP " + std::to_string(status) + ": " + body);
  }
  // One line per message: re-serialise if the body is not already a single line.
  if (body.find('\n') != std::string::npos || body.find('\r') != std::string::npos) {
    // JSON strings cannot hold raw line breaks, so those in a valid body lie between tokens and
    // vanish on re-serialising; the keys come out sorted.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      return error_answer(id_value, kInternalError, "The service's answer is not valid JSON");
    }
    return json::dump(parsed);
  }
  // `body` is a structured binding, which a plain return would copy.
  return std::move(body);
}

}  // namespace zorv::mcp_bridge
