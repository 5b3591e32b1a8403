/*
 * Tests the routing rules and the JSON body checks without a network connection. The two checks
 * that need no router are called directly; the rest use the `RouterTest` fixture, which either
 * calls `route` with a hand-made head or goes through its `json` helper for the full path to a
 * reply. Exact bodies are compared where the service writes the whole text, and prefixes where a
 * parser adds its own message.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "server/startup.h"
#include "support/run_coroutine.h"

namespace zorv::server {
namespace {

TEST(Router, JsonContentTypes) {
  struct Case {
    std::string_view value;
    bool json;
  } cases[] = {
      {"application/json", true},   {"application/json; charset=utf-8", true},
      {"Application/JSON", true},   {"application/vnd.api+json", true},
      {"application/jsonx", false}, {"text/json", false},
      {"application/", false},      {"", false},
      {"text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

TEST(Router, NestingLimitIgnoresBracketsInStrings) {
  // The limit itself is allowed: 128 nested brackets pass and the 129th is reported at its own
  // column.
  std::string deep(129, '[');
  EXPECT_EQ(find_excess_nesting(deep, 128), "line 1 column 129");
  EXPECT_EQ(find_excess_nesting(std::string(128, '[') + std::string(128, ']'), 128), std::nullopt);
  // The brace is the one real bracket here, so the depth stays at 1. The escaped quote must not
  // end the string, or the brackets after it would pass the limit of 2.
  EXPECT_EQ(find_excess_nesting(R"({"a":"[[[[[[\"[[[["})", 2), std::nullopt);
  EXPECT_EQ(find_excess_nesting("{\n [[", 2), "line 2 column 3");
}

// `state` has to be declared before `router`, since members are initialized in order and the
// router copies the pointer.
struct RouterTest : ::testing::Test {
  std::shared_ptr<embedder::AppState> state =
      std::make_shared<embedder::AppState>(embedder::AppStateOptions{});
  Router router{state};

  // Takes the same two steps as a connection: `route` first, then `handle_json` with the same head
  // if the body is wanted. A refusal by `route` is returned as it is. The head is a local, which
  // is enough because the coroutine has finished by the time this returns.
  HttpReply json(std::string body, std::string_view target = "/rpc") {
    RequestHead head;
    head.method = "POST";
    head.target = target;
    head.has_content_type = true;
    head.content_type = "application/json";
    auto [policy, reply] = router.route(head);
    if (policy != BodyPolicy::ReadJson) return reply;
    return testing::run_coroutine(router.handle_json(head, std::move(body)));
  }
};

TEST_F(RouterTest, RoutesAndMethods) {
  // A known path with the wrong method gives 405 and names the right one, while an unknown path
  // gives 404. The query in "/health?x=1" must not affect the match.
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view allow;
  } cases[] = {
      {"GET", "/health", 200, ""},     {"GET", "/health?x=1", 200, ""},
      {"POST", "/health", 405, "GET"}, {"GET", "/rpc", 405, "POST"},
      {"GET", "/", 405, "POST"},       {"GET", "/nope", 404, ""},
      {"DELETE", "/rpc", 405, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    RequestHead head;
    head.method = c.method;
    head.target = c.target;
    auto [policy, reply] = router.route(head);
    EXPECT_EQ(policy, BodyPolicy::Ignore);
    EXPECT_EQ(reply.status, c.status);
    // Stays empty when the header is missing, so an empty `allow` in the table also checks that
    // none was sent.
    std::string allow;
    for (auto& [k, v] : reply.headers) {
      if (k == "allow") allow = v;
    }
    EXPECT_EQ(allow, c.allow);
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST_F(RouterTest, HealthBodyIsFixed) {
  RequestHead head;
  head.method = "GET";
  head.target = "/health";
  EXPECT_EQ(router.route(head).second.body,
            R"({"service":"zorv_embedder","status":"ok","version":"0.5.0"})");
}

// `has_content_type` is left false, so the request is refused from its head and no body is asked
// for.
TEST_F(RouterTest, MissingContentTypeIs415) {
  RequestHead head;
  head.method = "POST";
  head.target = "/rpc";
  auto reply = router.route(head).second;
  EXPECT_EQ(reply.status, 415u);
  EXPECT_EQ(reply.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
}

TEST_F(RouterTest, BodyRejections) {
  // The cases follow the order of the checks. Broken syntax, a byte that is not UTF-8 and 1000
  // nested brackets give 400; the last of these is well-formed JSON, refused for its depth alone.
  // Text that parses but is no request object gives 422, including an array of calls, a missing id
  // and a method that is a number.
  struct Case {
    std::string body;
    unsigned status;
    std::string_view prefix;
  } cases[] = {
      {"{", 400, "Failed to parse the request body as JSON: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      {"\"\xff\"", 400, "Failed to parse the request body as JSON: "},
      {std::string(1000, '[') + std::string(1000, ']'), 400,
       "Failed to parse the request body as JSON: recursion limit exceeded"},
      {"[]", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"([{"jsonrpc":"2.0","method":"health","id":1}])", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"jsonrpc":"2.0","method":"health"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`"},
      {R"({"jsonrpc":"2.0","method":5,"id":1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"jsonrpc":2,"method":"health","id":1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"method":"health","id":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `jsonrpc`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto reply = json(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
  }
}

TEST_F(RouterTest, EnvelopeOrderAndIdEcho) {
  // The value of "jsonrpc" is not compared with "2.0": "1.0" and "x" get through, though a number
  // was refused above. Method names are case-sensitive, so "Logs.clear" is not found. The id comes
  // back whatever its type, null and objects included, with object keys in sorted order: "b", "a"
  // returns as "a", "b". Unknown members such as "extra" are ignored.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"nope","id":7})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: nope"}})"},
      {R"({"jsonrpc":"1.0","method":"Logs.clear","id":null})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: Logs.clear"}})"},
      {R"({"id":{"b":1,"a":2},"method":"logs.clear","jsonrpc":"x","params":5})",
       R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"result":{"message":"All logs cleared","success":true}})"},
      {R"({"jsonrpc":"2.0","method":"logs.stream","id":"s","extra":[1]})",
       R"({"jsonrpc":"2.0","id":"s","result":{"count":0,"logs":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = json(c.body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, c.expected);
  }
  // "/" and "/rpc" are two paths to the same route, so their answers must be equal.
  EXPECT_EQ(json(R"({"jsonrpc":"2.0","method":"nope","id":7})", "/").body,
            json(R"({"jsonrpc":"2.0","method":"nope","id":7})", "/rpc").body);
}

}  // namespace
}  // namespace zorv::server
