// The "/mcp" route, the document routes and 405 answers, at the router level.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/assets/assets.h"
#include "server/router.h"
#include "support/run_coroutine.h"

namespace zorv::server {
namespace {

// Calls the router directly, without sockets or HTTP parsing, so failures here point at routing or
// body handling rather than at the session.
struct McpRouteTest : ::testing::Test {
  std::shared_ptr<embedder::AppState> state =
      std::make_shared<embedder::AppState>(embedder::AppStateOptions{});
  Router router{state};

  // Follows the session's two steps: route the head, then hand over the body only if the policy
  // asks for it. Otherwise the reply from routing is final and the body is never looked at.
  HttpReply post(std::string body,
                 std::optional<std::string_view> content_type = "application/json") {
    RequestHead head;
    head.method = "POST";
    head.target = "/mcp";
    // An absent header and an empty one both give an empty view; this flag tells them apart.
    head.has_content_type = content_type.has_value();
    head.content_type = content_type.value_or("");
    auto [policy, reply] = router.route(head);
    if (policy != BodyPolicy::ReadJson) return reply;
    return testing::run_coroutine(router.handle_json(head, std::move(body)));
  }
};

// Compares names exactly, case included. A missing header gives an empty string, which is how the
// table below says that no allow header is expected.
std::string header_of(const HttpReply& reply, std::string_view name) {
  for (const auto& [k, v] : reply.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST_F(McpRouteTest, RoutesMethodsAndDocuments) {
  // A 405 row names the method that the path does accept. The rows also pin how paths match: a
  // query is ignored, while a trailing slash or a different letter case gives 404.
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view allow;
    std::string_view content_type;
    std::string_view body;
  } cases[] = {
      {"GET", "/mcp", 405, "POST", "", ""},
      {"DELETE", "/mcp", 405, "POST", "", ""},
      {"POST", "/favicon.svg", 405, "GET", "", ""},
      {"POST", "/openrpc.json", 405, "GET", "", ""},
      {"PUT", "/.well-known/zorvservice.json", 405, "GET", "", ""},
      {"GET", "/favicon.svg", 200, "", "image/svg+xml", assets::favicon_svg()},
      {"GET", "/openrpc.json?x", 200, "", "application/json", assets::openrpc_json()},
      {"GET", "/.well-known/zorvservice.json", 200, "", "application/json",
       assets::discovery_json()},
      {"GET", "/mcp/", 404, "", "", ""},
      {"GET", "/.well-known/other.json", 404, "", "", ""},
      {"GET", "/OPENRPC.JSON", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    RequestHead head;
    head.method = c.method;
    head.target = c.target;
    auto [policy, reply] = router.route(head);
    // Holds for every row, the 405 and 404 ones included: the reply is complete after routing and
    // no body is needed.
    EXPECT_EQ(policy, BodyPolicy::Ignore);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(header_of(reply, "allow"), c.allow);
    EXPECT_EQ(reply.content_type, c.content_type);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(McpRouteTest, BodyChecks) {
  // The rows follow the order of the checks: content type (415), JSON syntax (400), request shape
  // (422), then the call. The 415 rows carry a valid ping, so only the header can be the reason.
  // The 500 nested arrays are balanced, so only their depth is refused. The last row has no id,
  // and its answer has none either.
  struct Case {
    std::string body;
    std::optional<std::string_view> content_type;
    unsigned status;
    std::string_view prefix;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":1})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"jsonrpc":"2.0","method":"ping","id":1})", "application/json; charset=utf-8", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {std::string(500, '[') + std::string(500, ']'), "application/json", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded"},
      {"[]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: array"},
      {R"([{"jsonrpc":"2.0","method":"ping","id":1}])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"jsonrpc":"2.0","id":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `method`"},
      {R"({"jsonrpc":"2.0","method":5,"id":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: number"},
      {R"({"method":"ping","id":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json", 200,
       R"({"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    // Cut short so that the 1000-byte nesting case does not flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto reply = post(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    // Only the start is compared, which leaves the parser's own wording after the fixed text free
    // to change.
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
    // Successful answers are JSON; each refusal in the table is plain text.
    EXPECT_EQ(reply.content_type,
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(McpRouteTest, RpcBodyIsNotAnMcpAnswerAndViceVersa) {
  // The same body gets each endpoint's own answer: "/rpc" requires an id, "/mcp" does not.
  const std::string body = R"({"jsonrpc":"2.0","method":"initialize","id":"a"})";
  // The string id "a" is valid for both endpoints, so the different results come from the method:
  // "/mcp" knows initialize and "/rpc" does not.
  auto mcp = post(body);
  EXPECT_EQ(mcp.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(mcp.body)["result"]["protocolVersion"], "2024-11-05");
  // Skips route() and calls handle_json directly, so the endpoint is chosen from this head, which
  // must stay alive until io.run() returns.
  RequestHead head;
  head.method = "POST";
  head.target = "/rpc";
  head.has_content_type = true;
  head.content_type = "application/json";
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, router.handle_json(head, body), boost::asio::use_future);
  // Runs the coroutine to its end on this thread, so the future is ready and get() below does not
  // block.
  io.run();
  // Compares the whole body, so the order of the fields counts too. -32601 is the JSON-RPC code
  // for an unknown method.
  EXPECT_EQ(
      future.get().body,
      R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: initialize"}})");
}

}  // namespace
}  // namespace zorv::server
