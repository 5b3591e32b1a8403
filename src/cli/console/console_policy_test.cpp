/*
 * Checks decide with tables of requests and expected statuses, without any network. The helpers
 * build requests that pass the access checks by default, so a case spells out only what it
 * changes. The first test covers the Host, the token and the page's files; the second covers which
 * calls may go on to the service.
 */
#include "cli/console/console_policy.h"

#include <gtest/gtest.h>

namespace zorv::cli::console {
namespace {

const ConsoleSite kSite{"abc123", 8093, false};
// The other cookie comes first, so the lookup has to step over it to find the token.
const std::string kCookie = "other=1; zorv_console=abc123";
const std::string kHost = "127.0.0.1:8093";

// An empty cookie argument leaves a token in the target as the only credential.
ConsoleRequest get(std::string target, std::string host = kHost, std::string cookie = kCookie) {
  return ConsoleRequest{"GET", std::move(target), std::move(host), std::move(cookie), "", ""};
}

ConsoleRequest rpc(std::string body, std::string content_type = "application/json") {
  return ConsoleRequest{"POST", "/rpc", kHost, kCookie, std::move(content_type), std::move(body)};
}

TEST(ConsolePolicy, RefusesForeignHostsAndMissingTokens) {
  struct Case {
    const char* what;
    ConsoleRequest request;
    unsigned status;
  };
  // The cases with "abc124" and "abc" cover a wrong token of equal length and a shorter one, which
  // same_secret rejects in different places.
  const Case cases[] = {
      {"the page with the cookie", get("/"), 200},
      {"localhost names the same place", get("/", "LOCALHOST:8093"), 200},
      {"a rebound name", get("/", "evil.example:8093"), 403},
      {"another port", get("/", "127.0.0.1:8094"), 403},
      {"no Host", get("/", ""), 403},
      {"the IPv6 name on an IPv4 console", get("/", "[::1]:8093"), 403},
      {"no cookie", get("/", kHost, ""), 403},
      {"a wrong cookie", get("/", kHost, "zorv_console=abc124"), 403},
      {"a prefix of the token", get("/", kHost, "zorv_console=abc"), 403},
      {"a wrong token in the URL", get("/?token=nope", kHost, ""), 403},
      {"the token on another path", get("/console.js?token=abc123", kHost, ""), 403},
      {"the token in the URL", get("/?token=abc123", kHost, ""), 303},
      {"a foreign host with the token", get("/?token=abc123", "evil.example:8093", ""), 403},
      {"an unknown path", get("/etc/passwd"), 404},
      {"the script", get("/console.js"), 200},
      {"health", get("/api/health"), 200},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same expectation line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide(kSite, c.request).status, c.status);
  }
  const auto first = decide(kSite, get("/?token=abc123", kHost, ""));
  // ASSERT ends the test here on a wrong count, so the indexing below stays within the vector.
  ASSERT_EQ(first.headers.size(), 2u);
  EXPECT_EQ(first.headers[0], (std::pair<std::string, std::string>{"Location", "/"}));
  EXPECT_EQ(first.headers[1].second, "zorv_console=abc123; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(decide(kSite, get("/api/health")).action, ConsoleDecision::Action::forward_health);
  const auto page = decide(kSite, get("/"));
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("console.js"), std::string::npos);
  // The same name that the table refuses is accepted once the site has ipv6 set.
  EXPECT_EQ(decide(ConsoleSite{"abc123", 8093, true}, get("/", "[::1]:8093")).status, 200);
}

TEST(ConsolePolicy, PassesOnlyThePagesCallsToTheService) {
  struct Case {
    ConsoleRequest request;
    unsigned status;  // 200: forwarded
    std::string says;
  };
  // The array case holds an allowed method and is still refused, because only single calls are
  // accepted. The GET case shows that the HTTP method is checked before the empty body is parsed.
  const Case cases[] = {
      {rpc(R"({"jsonrpc":"2.0","id":1,"method":"search","params":{}})"), 200, ""},
      {rpc(R"({"jsonrpc":"2.0","id":2,"method":"index.delete"})"), 200, ""},
      {rpc(R"({"jsonrpc":"2.0","id":3,"method":"namespace.delete"})"), 400,
       "Method not available in the console: namespace.delete"},
      {rpc(R"({"jsonrpc":"2.0","id":4,"method":"index.clear"})"), 400, "not available"},
      {rpc(R"([{"jsonrpc":"2.0","id":5,"method":"search"}])"), 400, "Invalid Request"},
      {rpc("not json"), 400, "Invalid Request"},
      {rpc(R"({"jsonrpc":"2.0","id":6,"method":"search"})", "text/plain"), 415, "application/json"},
      {ConsoleRequest{"GET", "/rpc", kHost, kCookie, "application/json", ""}, 405, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.body);
    const auto decision = decide(kSite, c.request);
    EXPECT_EQ(decision.status, c.status) << decision.body;
    // The status alone is not enough: a forwarded call must also carry the forwarding action, and
    // a refusal must not.
    if (c.status == 200) {
      EXPECT_EQ(decision.action, ConsoleDecision::Action::forward_rpc);
    } else {
      EXPECT_EQ(decision.action, ConsoleDecision::Action::answer);
      // `says` is searched for as a part of the body, so a case can give just the telling words.
      EXPECT_NE(decision.body.find(c.says), std::string::npos) << decision.body;
    }
  }
}

}  // namespace
}  // namespace zorv::cli::console
