// The "/mcp" route and the document routes over the real socket, the stdio bridge against the
// real service, and the official MCP SDK's clients against both.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_run.h"
#include "service_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Time limits of the child programs: generous for a loaded machine, short of the test's own.
constexpr auto kBridgeLimit = 60s;
constexpr auto kInteropLimit = 240s;

class McpE2eTest : public OneServiceTest<McpE2eTest> {
 protected:
  // A headers argument replaces the default instead of adding to it, so a caller that passes its
  // own must include the content type or gets a 415.
  static HttpResponse post_mcp(const std::string& body,
                               std::vector<std::pair<std::string, std::string>> headers = {
                                   {"content-type", "application/json"}}) {
    auto res = service_->client().request("POST", "/mcp", body, std::move(headers));
    EXPECT_TRUE(res) << res.error().message();
    // An ASSERT cannot be used in a function that returns a value. After a failed request the
    // caller therefore gets an empty response, and its own checks fail on that instead of reading
    // a missing result.
    return res ? *res : HttpResponse{};
  }

  static std::string bridge_program() { return bin_dir() + "/zorv_embedder_mcp"; }
};

// The "/mcp" rows separate the kinds of refusal: 415 for a missing or wrong content type, 400 for
// text that does not parse, 422 for JSON that is no call, such as "[]" or an object without a
// method. The 405 rows expect an empty content type.
TEST_F(McpE2eTest, RouteStatuses) {
  const json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string content_type;
  } cases[] = {
      {"POST",
       "/mcp",
       call.dump(),
       {{"content-type", "application/json"}},
       200,
       "application/json"},
      {"POST",
       "/mcp",
       call.dump(),
       {{"content-type", "application/json; charset=utf-8"}},
       200,
       "application/json"},
      {"POST", "/mcp", call.dump(), {}, 415, "text/plain; charset=utf-8"},
      {"POST",
       "/mcp",
       call.dump(),
       {{"content-type", "text/plain"}},
       415,
       "text/plain; charset=utf-8"},
      {"POST",
       "/mcp",
       "{",
       {{"content-type", "application/json"}},
       400,
       "text/plain; charset=utf-8"},
      {"POST",
       "/mcp",
       "[]",
       {{"content-type", "application/json"}},
       422,
       "text/plain; charset=utf-8"},
      {"POST",
       "/mcp",
       R"({"jsonrpc":"2.0","id":1})",
       {{"content-type", "application/json"}},
       422,
       "text/plain; charset=utf-8"},
      {"GET", "/mcp", "", {}, 405, ""},
      {"GET", "/favicon.svg", "", {}, 200, "image/svg+xml"},
      {"GET", "/openrpc.json", "", {}, 200, "application/json"},
      {"GET", "/.well-known/zorvservice.json", "", {}, 200, "application/json"},
      {"POST", "/favicon.svg", "", {}, 405, ""},
      {"DELETE", "/openrpc.json", "", {}, 405, ""},
      {"POST",
       "/.well-known/zorvservice.json",
       "{}",
       {{"content-type", "application/json"}},
       405,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto res = service_->client().request(c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->header("content-type"), c.content_type);
    EXPECT_EQ(res->header("access-control-allow-origin"), "*");
    if (c.status == 405) {
      // "/mcp" takes only POST and the documents only GET, so the expected header depends on the
      // target.
      EXPECT_EQ(res->header("allow"), c.target == "/mcp" ? "POST" : "GET");
    }
  }
  auto favicon = service_->client().request("GET", "/favicon.svg");
  // The sizes here and below pin the served documents to the byte; editing either document means
  // changing its number too.
  EXPECT_EQ(favicon->body.size(), 477u);
  auto discovery = service_->client().request("GET", "/.well-known/zorvservice.json");
  EXPECT_EQ(discovery->body.size(), 295u);
  EXPECT_EQ(json::parse(discovery->body)["name"], "zorv_embedder");
  auto openrpc = service_->client().request("GET", "/openrpc.json");
  // Counts the methods the service describes, so adding or removing one in the document has to be
  // matched here. The bridge test below expects 33 tools, a separate count.
  EXPECT_EQ(json::parse(openrpc->body)["methods"].size(), 35u);
}

TEST_F(McpE2eTest, LargeBodiesContextHeadersAndPreflight) {
  // Blanks alone are not valid JSON and would earn a 400 if parsed, so the 413 shows that the size
  // is judged first.
  const std::string big(3 * 1024 * 1024, ' ');
  EXPECT_EQ(post_mcp(big).status, 413u);

  // Arguments just under the body limit still reach the tool.
  json call{{"jsonrpc", "2.0"},
            {"id", 2},
            {"method", "tools/call"},
            {"params",
             {{"name", "kvs_set"},
              {"arguments",
               {{"namespace", "default"}, {"key", "big"}, {"value", std::string(1900000, 'v')}}}}}};
  auto res = post_mcp(call.dump());
  ASSERT_EQ(res.status, 200u);
  // A tool that fails still answers with status 200 and reports the failure as "isError" inside
  // the result, so the status check alone would not show that the value was stored.
  EXPECT_FALSE(json::parse(res.body)["result"].contains("isError")) << res.body.substr(0, 200);

  // A signed number, a negative one, one with a letter behind it and one too large for 64 bits:
  // the ping must give the same answer for all of them, so a context that cannot be read as a
  // number is no reason to refuse the call.
  for (const char* context : {"+42", "-1", "4x", "99999999999999999999999"}) {
    res = post_mcp(R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                   {{"content-type", "application/json"},
                    {"x-zorv-context", context},
                    {"x-zorv-claims", "c"},
                    {"x-forwarded-prefix", "/p"}});
    EXPECT_EQ(res.body, R"({"jsonrpc":"2.0","id":3,"result":{}})");
  }
  auto pre = service_->client().request(
      "OPTIONS", "/mcp", "", {{"origin", "http://x"}, {"access-control-request-method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200u);
  EXPECT_EQ(pre->header("access-control-allow-methods"), "*");
  EXPECT_EQ(pre->header("access-control-allow-headers"), "*");
}

// Eight lines go in and six answers come out: the notification and the blank line get none. The
// line that is not JSON gets error -32700 with a null id, and the bridge carries on with the next
// one. The last call has no line end and must still be answered before the program exits.
TEST_F(McpE2eTest, BridgeForwardsLinesAndExitsAtEndOfInput) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "this is not json\n"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kvs_set","arguments":{"namespace":"default","key":"b","value":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search","arguments":{"query":"q","namespace":"nope"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":5}})";  // no final LF
  auto run = run_child({bridge_program()}, {{"ZORV_EMBEDDER_SOCKET", service_->socket_path()}},
                       input, kBridgeLimit);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::vector<json> lines;
  std::istringstream out(run.out);
  // Parsing throws on anything that is not JSON, so a stray log message on standard output fails
  // the test; that stream may carry nothing but protocol messages.
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(lines[1]["id"], nullptr);
  EXPECT_EQ(lines[1]["error"]["code"], -32700);
  EXPECT_EQ(lines[2]["result"]["tools"].size(), 33u);
  EXPECT_EQ(lines[3]["id"], 3);
  EXPECT_FALSE(lines[3]["result"].contains("isError"));
  // An unknown namespace is a failure of the tool and arrives inside a result. A tool name that is
  // not a string is a fault in the call itself and arrives as a JSON-RPC error, as the last check
  // shows.
  EXPECT_EQ(lines[4]["result"]["isError"], true);
  EXPECT_EQ(lines[5]["error"]["code"], -32602);
}

// The socket path lies in a new temporary directory where no service listens. The bridge must
// still answer each call with an error that helps the user, and exit with 0 when its input ends.
TEST_F(McpE2eTest, BridgeWithoutServiceSaysHowToStartIt) {
  TempDir nowhere;
  auto run = run_child({bridge_program()}, {{"ZORV_EMBEDDER_SOCKET", nowhere.str() + "/rpc.sock"}},
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                       "\n"
                       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                       "\n",
                       kBridgeLimit);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::istringstream out(run.out);
  int n = 0;
  // n counts the answers, and the ids in the input are 1 and 2, so answer n carries id n + 1. An
  // answer to the notification between them would break that match.
  for (std::string line; std::getline(out, line); ++n) {
    auto answer = json::parse(line);
    EXPECT_EQ(answer["id"], n + 1);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("Start it with"),
              std::string::npos);
  }
  EXPECT_EQ(n, 2);
}

// The official TypeScript SDK's Streamable HTTP and stdio clients (tests/interop, installed by
// scripts/setup.sh).
TEST_F(McpE2eTest, OfficialSdkClients) {
  const std::filesystem::path interop = std::filesystem::path(ZORV_SOURCE_DIR) / "tests/interop";
  // A missing SDK fails the test instead of skipping it, so an incomplete setup cannot pass for a
  // good run.
  ASSERT_TRUE(std::filesystem::exists(interop / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP SDK is missing: run scripts/setup.sh";
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kInteropLimit);
  // The script is told to stop after 235000 ms, 5 seconds before the 240 second limit on the
  // child, which leaves it time to report what was still pending.
  auto run = run_child(
      {"node", (interop / "mcp_interop.mjs").string(), "--socket", service_->socket_path(),
       "--bridge", bridge_program(), "--timeout-ms", std::to_string(limit_ms.count() - 5000)},
      {}, "", kInteropLimit);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The exit status alone would also accept a script that ended early without an error; the
  // closing line shows that it got to its end.
  EXPECT_NE(run.out.find("interop: all checks passed"), std::string::npos) << run.out << run.err;
}

}  // namespace
}  // namespace zorv::testing
