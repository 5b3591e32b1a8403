// The MCP endpoint on an in-process application state: the protocol methods, the two protocol
// errors, tool calls and their failures.

#include "embedder/mcp/mcp.h"

#include <gtest/gtest.h>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "embedder/mcp/mcp_tools.h"

namespace zorv::embedder::mcp {
namespace {

// Sends request bodies through parsing, handling and serialising on the fixture's state, without a
// network connection, so that the tests compare the text a client would receive.
class McpTest : public api::docs_test::DocsTest {
 protected:
  // The serialised answer to a request body.
  std::string answer(const std::string& body) {
    auto request = parse_mcp_request(Json::parse(body));
    EXPECT_TRUE(request) << request.error();
    // EXPECT_TRUE does not end the function, so this return keeps a failed parse from being
    // dereferenced below.
    if (!request) return "";
    return api::docs_test::run(handle_mcp_request(*state_, *request)).serialize();
  }
  // The "result" of a "tools/call" of `tool` with `arguments`.
  Json call_tool(std::string_view tool, const Json& arguments) {
    Json body{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}};
    Json response = Json::parse(answer(body.dump()));
    EXPECT_FALSE(response.contains("error")) << response.dump();
    // On a non-const Json the operator inserts a null for a missing key, so an answer without
    // "result" shows up as a failed comparison in the test.
    return response["result"];
  }
  // The expected "content" value: an array holding a single text item.
  static Json text_item(std::string text) {
    return Json::array({Json{{"text", std::move(text)}, {"type", "text"}}});
  }
  // "<operation> <status> <namespace>" of every operation-log entry.
  std::vector<std::string> log_kinds() {
    std::vector<std::string> out;
    // Without a ':' find gives npos and substr keeps the whole line.
    for (const auto& line : env_.log_lines()) out.push_back(line.substr(0, line.find(':')));
    return out;
  }
};

// Answers are compared as exact strings, which fixes the member order too. The rows show that the
// requested protocol version, the `jsonrpc` value and the params of "ping" are ignored, that
// method names are case-sensitive, and that a null id is echoed while an absent one is left out. A
// call without a usable tool name is a protocol error, whereas an unknown tool is a result with
// "isError".
TEST_F(McpTest, ProtocolMethods) {
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{"x":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"zorv-embedder","version":"0.5.0"}}})"},
      {R"({"jsonrpc":"x","id":"p","method":"ping","params":7})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":["health"]})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"Unknown tool: nope","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"index.count"}})",
       R"({"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: index.count","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(answer(c.request), c.answer);
  }
}

// The cursor in the request has no effect: the whole catalogue comes back in one answer, in the
// order of build_tool_list.
TEST_F(McpTest, ToolsListIsTheCatalogue) {
  const Json response = Json::parse(
      answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"));
  const Json& tools = response["result"]["tools"];
  // Ends the test on a wrong size, because the loop and the last check index by position.
  ASSERT_EQ(tools.size(), 33u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i], build_tool_list()[i].to_json());
  }
  EXPECT_EQ(tools[0]["name"], "info");
  EXPECT_EQ(tools[32]["name"], "logs_stream");
}

TEST_F(McpTest, ToolResultIsThePrettyPrintedHandlerResult) {
  const Json set = call_tool("kvs_set", {{"namespace", "default"}, {"key", "k"}, {"value", "v"}});
  EXPECT_EQ(
      set,
      (Json{{"content", text_item("{\n  \"message\": \"Value set\",\n  \"success\": true\n}")}}));
  const Json get = call_tool("kvs_get", {{"namespace", "default"}, {"key", "k"}});
  // The handler called directly serves as the reference, so this checks the wrapping and the
  // two-space indent without fixing what kvs_get returns.
  EXPECT_EQ(get["content"][0]["text"],
            ok(api::handle_kvs_get, Json{{"namespace", "default"}, {"key", "k"}}).dump(2));
  EXPECT_FALSE(get.contains("isError"));

  // Quotes, backslashes, control characters and non-ASCII text survive both layers of JSON.
  const std::string odd = "a\"b\\c\n\x01\t \xc3\xa9 \xe2\x82\xac </script>";
  // call_tool undoes the outer layer of JSON and the parse below the inner one, so the value
  // matches only if both were escaped correctly.
  call_tool("kvs_set", {{"namespace", "default"}, {"key", odd}, {"value", odd}});
  const Json odd_get = call_tool("kvs_get", {{"namespace", "default"}, {"key", odd}});
  EXPECT_EQ(Json::parse(odd_get["content"][0]["text"].get<std::string>())["value"], odd);
  // A failure is a text item as well.
  const Json bad = call_tool("namespace_create", {{"name", "bad\"name"}});
  EXPECT_EQ(bad["isError"], true);
}

// Each row gives a tool's arguments and the params they should be mapped to, and expects the
// tool's failure text to equal the handler's own message. For example, namespace_create without a
// name must arrive as [""] and vectors_get as ["a","nope"], while the kvs tools pass their
// arguments through, even the bare number 5.
TEST_F(McpTest, HandlerFailuresBecomeToolFailures) {
  struct Case {
    std::string_view tool;
    Json arguments;
    api::Handler handler;
    Json params;  // the same call as a method
  } cases[] = {
      {"search",
       {{"query", "q"}, {"namespace", "nope"}},
       api::handle_search,
       {{"query", "q"}, {"namespace", "nope"}}},
      {"kvs_set", {{"namespace", "default"}}, api::handle_kvs_set, {{"namespace", "default"}}},
      {"kvs_get", Json(5), api::handle_kvs_get, Json(5)},
      {"namespace_create", Json::object(), api::handle_namespace_create, Json{""}},
      {"vectors_get",
       {{"id", "a"}, {"namespace", "nope"}},
       api::handle_vectors_get,
       Json{"a", "nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    auto direct = call(c.handler, c.params);
    // The direct call has to fail, since its error message is read next.
    ASSERT_FALSE(direct);
    EXPECT_EQ(call_tool(c.tool, c.arguments),
              (Json{{"content", text_item(direct.error().message)}, {"isError", true}}));
  }
  // Tools whose methods the service does not serve fail like an unknown method.
  for (const auto& tool : build_tool_list()) {
    const auto method = tool_method(tool.name);
    if (api::find_method(method) != nullptr) continue;
    SCOPED_TRACE(tool.name);
    // Empty arguments are enough for every tool here, because the handler lookup fails before the
    // arguments are mapped.
    EXPECT_EQ(call_tool(tool.name, Json::object()),
              (Json{{"content", text_item("Method not found: " + std::string(method))},
                    {"isError", true}}));
  }
}

TEST_F(McpTest, ToolCallTakesTheMethodsPath) {
  // The same documents added through the tool and through the method give the same log entries
  // and the same search results.
  const Json docs =
      Json::array({{{"id", "a"}, {"text", "red apples"}}, {{"id", "b"}, {"text", "green pears"}}});
  EXPECT_FALSE(call_tool("index_add", {{"docs", docs}}).contains("isError"));
  const auto tool_log = log_kinds();
  // Two empty logs would compare equal and prove nothing, so the tool call must have logged
  // something.
  ASSERT_FALSE(tool_log.empty());
  // Clearing the log between the two runs keeps the tool's entries out of the list compared with
  // them.
  ASSERT_TRUE(call(api::handle_logs_clear, nullptr));
  ok(api::handle_index_add, Json{{"docs", docs}});
  EXPECT_EQ(log_kinds(), tool_log);

  ASSERT_TRUE(call(api::handle_logs_clear, nullptr));
  // The tool sends ["apples",null,null,null] while the direct call names only the query, so equal
  // results also show that null and absent members lead to the same search.
  const Json by_tool = call_tool("search", {{"query", "apples"}});
  const auto search_log = log_kinds();
  ASSERT_TRUE(call(api::handle_logs_clear, nullptr));
  const Json by_method = ok(api::handle_search, Json{{"query", "apples"}});
  EXPECT_EQ(log_kinds(), search_log);
  EXPECT_EQ(Json::parse(by_tool["content"][0]["text"].get<std::string>()), by_method);
  EXPECT_LE(by_method["hits"].size(), 10u);
}

// Runs five tools with five unsuitable or very large arguments each, 25 calls in all. Whatever the
// handler makes of them, the answer must be a tool result with one text item and not a protocol
// error, which call_tool checks.
TEST_F(McpTest, BadArgumentsNeverBreakTheEndpoint) {
  const std::string big(1 << 20, 'x');
  const Json cases[] = {
      Json{{"namespace", "default"}, {"key", big}, {"value", big}},
      Json::array({1, 2, 3}),
      Json("text"),
      Json{{"docs", Json::array({Json{{"id", Json::object()}}})}},
      Json{{"vector", Json::array({"x"})}},
  };
  for (const auto& tool : {"kvs_set", "index_add", "vectors_search", "embed", "rerank"}) {
    for (const auto& args : cases) {
      // The trace is cut to 60 characters because the first case dumps to more than two million.
      SCOPED_TRACE(std::string(tool) + " " + args.dump().substr(0, 60));
      const Json result = call_tool(tool, args);
      ASSERT_EQ(result["content"].size(), 1u);
      EXPECT_TRUE(result["content"][0]["text"].is_string());
    }
  }
  // A last ping shows that the endpoint still answers after all those calls.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

}  // namespace
}  // namespace zorv::embedder::mcp
