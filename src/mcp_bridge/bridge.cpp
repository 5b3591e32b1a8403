#include "mcp_bridge/bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace zorv::mcp_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;
using Stream = beast::basic_stream<asio::local::stream_protocol>;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Answers from the service are bounded by what the service builds; this only stops a runaway.
constexpr std::size_t kMaxAnswer = 256 * 1024 * 1024;

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_answer(const Json& id, int code, const std::string& message) {
  // The envelope keeps the order jsonrpc, id, error.
  return R"({"jsonrpc":"2.0","id":)" + dump(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + dump(Json(message)) + "}}";
}

struct Exchange {
  beast::error_code ec;
  bool got_answer_bytes = false;
  unsigned status = 0;
  std::string body;
};

}  // namespace

struct Bridge::Connection {
  asio::io_context io;
  std::optional<Stream> stream;
  beast::flat_buffer buffer;
};

Bridge::Bridge(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)),
      timeout_(timeout),
      connection_(std::make_unique<Connection>()) {}

Bridge::~Bridge() = default;

std::optional<std::pair<unsigned, std::string>> Bridge::post(const std::string& body,
                                                             std::string& failure) {
  auto& c = *connection_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = c.stream.has_value();
    auto task = [&]() -> asio::awaitable<Exchange> {
      Exchange out;
      if (!c.stream) {
        c.stream.emplace(c.io);
        c.buffer.clear();
        c.stream->expires_after(timeout_);
        auto [ec] = co_await c.stream->async_connect(
            asio::local::stream_protocol::endpoint(socket_path_), kAsTuple);
        if (ec) {
          out.ec = ec;
          co_return out;
        }
      }
      http::request<http::string_body> req{http::verb::post, "/mcp", 11};
      req.set(http::field::host, "localhost");
      req.set(http::field::content_type, "application/json");
      req.set(http::field::accept, "application/json");
      req.keep_alive(true);
      req.body() = body;
      req.prepare_payload();
      c.stream->expires_after(timeout_);
      auto [wec, written] = co_await http::async_write(*c.stream, req, kAsTuple);
      if (wec) {
        out.ec = wec;
        co_return out;
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxAnswer);
      auto [rec, read] = co_await http::async_read(*c.stream, c.buffer, parser, kAsTuple);
      out.got_answer_bytes = parser.got_some();
      if (rec) {
        out.ec = rec;
        co_return out;
      }
      out.status = parser.get().result_int();
      out.body = std::move(parser.get().body());
      if (!parser.get().keep_alive()) out.ec = http::error::end_of_stream;  // close after use
      co_return out;
    };
    auto future = asio::co_spawn(c.io, task(), asio::use_future);
    c.io.restart();
    c.io.run();
    Exchange ex = future.get();
    if (ex.status != 0) {
      if (ex.ec) c.stream.reset();
      return std::pair{ex.status, std::move(ex.body)};
    }
    c.stream.reset();
    failure = ex.ec.message();
    // A kept-alive connection that the service closed meanwhile fails before any answer
    // arrives; the request is sent once more on a fresh connection.
    if (!(reused && !ex.got_answer_bytes)) break;
  }
  return std::nullopt;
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
  if (!message.is_object()) {
    return error_answer(nullptr, kInvalidRequest,
                        "Invalid Request: expected one JSON-RPC message object per line");
  }
  const auto id = message.find("id");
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
    const int code = status == 400 || status == 413 || status == 415 || status == 422
                         ? kInvalidRequest
                         : kInternalError;
    return error_answer(id_value, code,
                        "The service answered HTTP " + std::to_string(status) + ": " + body);
  }
  // One line per message: re-serialise if the body is not already a single line.
  if (body.find('\n') != std::string::npos || body.find('\r') != std::string::npos) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      return error_answer(id_value, kInternalError, "The service's answer is not valid JSON");
    }
    return dump(parsed);
  }
  return std::move(body);
}

}  // namespace zorv::mcp_bridge
