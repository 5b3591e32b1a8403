// The routes, statuses and the JSON-RPC envelope over the real socket, and bad input that must
// never crash the service or leave it unusable.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a live service through its Unix socket and checks the exact answers it gives to good,
// malformed and oversized requests. Tests with well-formed HTTP go through the client that the
// fixture's static service_ hands out, while tests that need control over the bytes or the
// connection use raw_connect and send_and_collect, and read the outcome with status_lines. As
// service_ belongs to the class and not to one test object, a service damaged by one test would
// also show up in the tests that follow it.
class HttpTest : public OneServiceTest<HttpTest> {
 protected:
  static UnixHttpClient client() { return service_->client(); }
};

// Opens a raw connection to the service socket.
int raw_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path and still ends it with a zero byte, so an overlong
  // path makes the connect miss instead of writing past the array.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor from here on and has to close it; the failure path above has
  // already closed its own.
  return fd;
}

// HTTP status and JSON-RPC outcome are separate: an unknown method is still a 200 with error
// -32601 in the body. Text that does not parse, such as "{nope", gives 400, while "[1,2]" or a
// call without an id parses but has the wrong shape and gives 422.
TEST_F(HttpTest, RoutesAndStatuses) {
  struct Case {
    std::string method, target, content_type, body;
    unsigned status;
    std::string expected_body;  // "*" = don't check
  } cases[] = {
      {"GET", "/health", "", "", 200,
       R"({"service":"zorv_embedder","status":"ok","version":"0.5.0"})"},
      {"GET", "/nope", "", "", 404, ""},
      {"GET", "/rpc", "", "", 405, ""},
      {"POST", "/rpc", "", R"({"jsonrpc":"2.0","method":"health","id":1})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/rpc", "text/plain", R"({"jsonrpc":"2.0","method":"health","id":1})", 415, "*"},
      {"POST", "/rpc", "application/json; charset=utf-8",
       R"({"jsonrpc":"2.0","method":"x","id":1})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"POST", "/", "application/json", R"({"jsonrpc":"2.0","method":"x","id":1})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"POST", "/rpc", "application/json", "[1,2]", 422, "*"},
      {"POST", "/rpc", "application/json", R"({"jsonrpc":"2.0","method":"x"})", 422, "*"},
      {"POST", "/rpc", "application/json", "{nope", 400, "*"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content_type sends no header at all, which keeps the missing-header row apart from
    // the "text/plain" row although both end in 415.
    if (!tc.content_type.empty()) headers.push_back({"content-type", tc.content_type});
    auto res = c.request(tc.method, tc.target, tc.body, headers);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    if (tc.expected_body != "*") {
      EXPECT_EQ(res->body, tc.expected_body);
    }
    // Checked for every row, because a browser page can read a 404 or 415 only if the error answer
    // carries this header too.
    EXPECT_EQ(res->header("access-control-allow-origin"), "*");
    if (tc.status == 405) {
      EXPECT_EQ(res->header("allow"), "POST");
    }
  }
}

// The same path answers GET with 405, so a 200 here shows that OPTIONS is handled before the
// route's own method check.
TEST_F(HttpTest, PreflightIsAnsweredByTheCorsLayer) {
  auto c = client();
  auto res =
      c.request("OPTIONS", "/rpc", "",
                {{"access-control-request-method", "POST"}, {"origin", "http://example.com"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("access-control-allow-origin"), "*");
  EXPECT_EQ(res->header("access-control-allow-methods"), "*");
  EXPECT_EQ(res->header("access-control-allow-headers"), "*");
}

// Bodies are compared as text, not as parsed JSON, so member order counts: "jsonrpc", "id", then
// the result or error. Inside an id the keys come back sorted, so {"z":1,"a":[true]} returns as
// {"a":[true],"z":1}. The rows must stay in order, since "total":0 from logs.get relies on the
// logs.clear just before it.
TEST_F(HttpTest, EnvelopeEchoesIdsAndKeepsMemberOrder) {
  struct Case {
    std::string request, response;
  } cases[] = {
      {R"({"jsonrpc":"1.0","method":"nope","id":7})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","method":"logs.clear","id":{"z":1,"a":[true]},"params":"ignored"})",
       R"({"jsonrpc":"2.0","id":{"a":[true],"z":1},"result":{"message":"All logs cleared","success":true}})"},
      {R"({"jsonrpc":"2.0","method":"logs.get","id":"x","params":{"limit":0}})",
       R"({"jsonrpc":"2.0","id":"x","result":{"count":0,"logs":[],"total":0}})"},
      {R"({"jsonrpc":"2.0","method":"logs.stream","id":null,"params":{"since_id":-4}})",
       R"({"jsonrpc":"2.0","id":null,"result":{"count":0,"logs":[]}})"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto res = c.post_json("/rpc", tc.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->header("content-type"), "application/json");
    EXPECT_EQ(res->body, tc.response);
  }
  // The second argument is the params, as in the logs.stream call further down, so health is given
  // a bare number and must still answer.
  auto health = c.rpc("health", 5);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["result"]["status"], "ok");
  EXPECT_EQ((*health)["result"]["models"], "remote(embedderd)");
}

TEST_F(HttpTest, OversizeBodiesAre413AndTheServiceGoesOn) {
  auto c = client();
  // The 3 MiB of padding sits inside valid JSON with a valid method, so only the size can be the
  // reason for refusal.
  std::string big = R"({"jsonrpc":"2.0","method":"health","id":1,"pad":")" +
                    std::string(3 * 1024 * 1024, 'x') + "\"}";
  auto res = c.post_json("/rpc", big);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 413u);
  EXPECT_EQ(res->body, "Failed to buffer the request body: length limit exceeded");
  // Chunked bodies over the limit too.
  std::string chunked =
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunk(1024 * 1024, ' ');
  char size[32];
  // Chunk sizes are written in hexadecimal: 1048576 bytes become "100000". No Content-Length
  // announces the total, so the service can find the excess only while it reads the chunks.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 3; ++i) chunked += size + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  // A new client keeps this result independent of whatever the first refusal did to its
  // connection.
  auto c2 = client();
  auto res2 = c2.raw(chunked);
  ASSERT_TRUE(res2) << res2.error().message();
  EXPECT_EQ(res2->status, 413u);
  // Just under the limit is accepted.
  std::string fits = R"({"jsonrpc":"2.0","method":"health","id":1,"pad":")" +
                     std::string(2 * 1024 * 1024 - 100, 'x') + "\"}";
  auto res3 = client().post_json("/rpc", fits);
  ASSERT_TRUE(res3);
  EXPECT_EQ(res3->status, 200u);
}

// The first row is balanced and valid JSON, so its 400 comes from the depth alone; the short
// "[1,2]" in the route test gets 422. Byte 0xff cannot occur in UTF-8 and also counts as a parse
// failure. An id may be any JSON value, even an array holding an object, but a method must be a
// string.
TEST_F(HttpTest, HostileBodiesGetClearStatuses) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  } cases[] = {
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 400},
      {"deep nesting in params",
       R"({"jsonrpc":"2.0","method":"health","id":1,"params":)" + std::string(5000, '{'), 400},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"method\":\"h\xff\",\"id\":1}", 400},
      {"truncated", R"({"jsonrpc":"2.0","meth)", 400},
      {"empty", "", 400},
      {"wrong id type is fine", R"({"jsonrpc":"2.0","method":"x","id":[1,{"a":null}]})", 200},
      {"method object", R"({"jsonrpc":"2.0","method":{},"id":1})", 422},
      {"jsonrpc null", R"({"jsonrpc":null,"method":"x","id":1})", 422},
      {"string", R"("just a string")", 422},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.post_json("/rpc", tc.body);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status) << res->body;
  }
}

TEST_F(HttpTest, MalformedHttpClosesOnlyThatConnection) {
  // The last input needs its explicit length, because a plain C string of zero bytes would turn
  // into an empty std::string.
  const std::string inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
      "GET /health HTTP/1.1\r\nX: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
      std::string("\0\0\0\0", 4),
  };
  for (const auto& input : inputs) {
    auto c = client();
    auto res = c.raw(input);
    // Closing without an answer is as acceptable as a 4xx; what must not come back is a success or
    // a 5xx.
    if (res) {
      EXPECT_GE(res->status, 400u);
      EXPECT_LT(res->status, 500u);
    }
  }
  // A request cut off in the middle, then the client goes away.
  int fd = raw_connect(service_->socket_path());
  ASSERT_GE(fd, 0);
  std::string partial =
      "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  // The header promises 100 bytes but only "{" follows, so the service is left waiting for a body
  // when the close below arrives.
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  ::close(fd);
}

// Sends `bytes` on a fresh connection without closing the sending side, and returns everything
// the service sends back until it closes the connection (or 20 s pass).
std::string send_and_collect(const std::string& path, const std::string& bytes) {
  int fd = raw_connect(path);
  // This text contains no status line, so status_lines returns an empty list and the caller's
  // comparison fails with the reason printed.
  if (fd < 0) return "connect failed";
  // The timeout applies to each recv separately, so the 20 seconds start again whenever some bytes
  // arrive.
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (std::size_t sent = 0; sent < bytes.size();) {
    // The service may refuse and close while a large request is still being sent. Without
    // MSG_NOSIGNAL the next send would raise SIGPIPE and end the whole test program.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send is not reported, since the refusal may already be waiting to be read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the service closed the connection and a negative value means a timeout or an
    // error; either way the bytes collected so far are the answer.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The status lines in what `send_and_collect` returned.
std::vector<std::string> status_lines(const std::string& answer) {
  std::vector<std::string> lines;
  // Finds the text anywhere, bodies included, so it suits only answers whose bodies do not contain
  // "HTTP/1.1 ".
  for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.find("HTTP/1.1 ", at + 1)) {
    lines.push_back(answer.substr(at, answer.find("\r\n", at) - at));
  }
  return lines;
}

// Size 2a is 42, the exact length of the JSON body, so the two must change together. chunk_ext
// lands right behind the size and has to bring its own ";", and a trailer has to bring its own
// line end, because the last "\r\n" closes the trailer section.
std::string chunked_health(const std::string& chunk_ext, const std::string& trailer) {
  return "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
         "\r\n2a" +
         chunk_ext + "\r\n" + R"({"jsonrpc":"2.0","id":1,"method":"health"})" + "\r\n0\r\n" +
         trailer + "\r\n";
}

TEST_F(HttpTest, OversizeTrailersAndChunkExtensionsAreRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"trailer field over 64 KiB", chunked_health("", "X-T: " + std::string(70000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunk extension over 64 KiB", chunked_health(";x=" + std::string(70000, 'e'), ""),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The health request behind the oversized one is bait: if the service went on reading this
    // connection, a second status line would appear. 70000 bytes is above the 65536 of 64 KiB.
    auto answer =
        send_and_collect(service_->socket_path(), tc.request + "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{tc.status_line}) << answer;
  }
  // Small trailers and extensions are fine, and the connection stays open for the next request.
  auto answer = send_and_collect(service_->socket_path(),
                                 chunked_health(";a=b", "X-T: small\r\n") +
                                     "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  // Two 200s show that the small extras were consumed exactly and the next request began at the
  // right byte. Its "Connection: close" lets the collecting loop end at once instead of waiting
  // for the timeout.
  EXPECT_EQ(status_lines(answer), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}))
      << answer;
}

// Each head leaves the end of the body in doubt: a length beside a transfer coding, a coding other
// than chunked, or chunked under HTTP/1.0. In the first, Content-Length 42 matches the body
// exactly, so a service that trusted it would answer the following GET as well. One single 400
// rules that out.
TEST_F(HttpTest, UncertainFramingIsRefusedAndNothingAfterItIsRead) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
  const std::string next = "GET /health HTTP/1.1\r\n\r\n";
  const std::string heads[] = {
      "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 42\r\n"
      "Transfer-Encoding: chunked, identity\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: identity\r\n"
      "\r\n",
      "POST /rpc HTTP/1.0\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    auto answer = send_and_collect(service_->socket_path(), head + body + next);
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 400 Bad Request"}) << answer;
  }
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
  auto c = client();
  for (int i = 0; i < 50; ++i) {
    // The id changes with every call, so an answer left over from an earlier request would be
    // noticed.
    auto res = c.rpc("logs.stream", json::object(), i);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ((*res)["id"], i);
  }
}

TEST_F(HttpTest, ThousandsOfIdleConnectionsDoNotBlockService) {
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) {
    int fd = raw_connect(service_->socket_path());
    // Running out of descriptors ends the loop early without failing; the 900 required below can
    // be reached even where a process may open just 1024 files.
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_GE(fds.size(), 900u);
  auto c = client();
  auto res = c.rpc("health");
  // Not an ASSERT, so the loop that closes the idle sockets runs even when the call fails.
  EXPECT_TRUE(res) << res.error().message();
  for (int fd : fds) ::close(fd);
}

// Only the headers differ between the two calls, so equal bodies show that they leave the answer
// alone, whatever the case of their names.
TEST_F(HttpTest, ContextHeadersDoNotChangeAnswers) {
  auto c = client();
  const std::string body = R"({"jsonrpc":"2.0","method":"nope","id":1})";
  auto plain = c.post_json("/rpc", body);
  auto with = c.request("POST", "/rpc", body,
                        {{"content-type", "application/json"},
                         {"x-zorv-context", "+42"},
                         {"X-Zorv-Claims", "abc"},
                         {"x-forwarded-prefix", "/p"}});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(with);
  EXPECT_EQ(plain->body, with->body);
}

}  // namespace
}  // namespace zorv::testing
