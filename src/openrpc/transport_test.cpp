/*
 * Runs the transport against a fake process manager on a real Unix-domain socket in a temporary
 * directory. The tests script the fake's reply, make a blocking call through the fixture, then
 * check the returned error or value and the requests the fake recorded. They cover the exact
 * envelope, the text of the failure kinds, id counting, split answers and deadlines. The fixture
 * is built anew for each test, so ids start again from 1.
 */
#include "openrpc/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "support/fake_proc_manager.h"
#include "support/run_coroutine.h"
#include "support/server_process.h"

namespace zorv::openrpc {
namespace {

using testing::FakeProcManager;
using testing::ProcReply;
using testing::ProcRequest;

template <class T>
T run(boost::asio::awaitable<T> task) {
  // Waiting here keeps the tests plain functions: the ASSERT macros expand to `return`, which a
  // coroutine body may not contain.
  return testing::run_coroutine(std::move(task));
}

// "src" goes in before "content", and `OrderedJson` keeps that order; the envelope test compares
// the body as text and depends on it.
OrderedJson params_of(std::string src) {
  OrderedJson p = OrderedJson::object();
  p["src"] = std::move(src);
  p["content"] = "c";
  return p;
}

class OpenRpcTransportTest : public ::testing::Test {
 protected:
  // `method` and `params` are named parameters that live until run() has finished, as the
  // transport's reference arguments require.
  OpenRpcResult<Json> call(const std::string& method = "logs.insert",
                           OrderedJson params = params_of("s"), Deadline deadline = {}) {
    return run(transport_.call<Json>(method, params, deadline));
  }

  // The order of these members matters: the path comes from the directory, and the fake and the
  // transport from the path. Destruction runs backwards, so the fake is gone before its directory.
  testing::TempDir dir_;
  std::string path_ = dir_.str() + "/proc/rpc.sock";
  // Optional so that a test can stop the server with reset() and start another on the same path
  // with emplace().
  std::optional<FakeProcManager> fake_{std::in_place, path_};
  OpenRpcTransport transport_{path_, "/rpc"};
};

TEST_F(OpenRpcTransportTest, PostsTheEnvelopeWithIdsFromOne) {
  auto first = call("logs.insert", params_of("a"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, Json({{"logid", 1}}));
  ASSERT_TRUE(call("logs.insert", params_of("b")));

  auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/rpc");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].host, "localhost");
  // Compared as text, not as JSON, to pin the member order and the compact form; a sorted object
  // would put "content" ahead of "src".
  EXPECT_EQ(
      seen[0].body,
      R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"a","content":"c"},"id":1})");
  EXPECT_EQ(seen[1].json["id"], 2);
  EXPECT_EQ(fake_->connections_accepted(), 2u) << "a fresh connection per call";
}

// Each row scripts one reply and names the kind and text it must produce. The prefix rows end in
// wording that comes from the JSON parser or the socket layer, so just their start is fixed.
TEST_F(OpenRpcTransportTest, EveryFailureKindWithItsText) {
  struct Case {
    const char* what;
    ProcReply reply;
    OpenRpcErrorKind kind;
    std::string text;  // whole text, or its start when `prefix`
    bool prefix;
  };
  auto status = [](unsigned code, std::string body, std::string reason = "") {
    ProcReply r;
    r.status = code;
    r.body = std::move(body);
    r.reason = std::move(reason);
    return r;
  };
  auto body = [](std::string text) {
    ProcReply r;
    r.body = std::move(text);
    return r;
  };
  // The bytes bring their own status line and headers, which lets a row break the HTTP framing
  // itself.
  auto raw = [](std::string bytes) {
    ProcReply r;
    r.raw = std::move(bytes);
    return r;
  };
  // Some rows rest on details. The 503 row sends "Busy Now" yet expects the standard phrase, since
  // the text is built from the code. In {"x":" the first six bytes fill indexes 0 to 5, so the bad
  // byte is at index 6. With both result and error present, the error wins. The cut body announces
  // 50 bytes and delivers 3.
  const Case cases[] = {
      {"500", status(500, "boom"), OpenRpcErrorKind::Transport,
       "Transport error: HTTP 500 Internal Server Error from /rpc: boom", false},
      {"404", status(404, "nope"), OpenRpcErrorKind::Transport,
       "Transport error: HTTP 404 Not Found from /rpc: nope", false},
      {"own reason phrase", status(503, "", "Busy Now"), OpenRpcErrorKind::Transport,
       "Transport error: HTTP 503 Service Unavailable from /rpc: ", false},
      {"error body not UTF-8", status(502, "a\xff"), OpenRpcErrorKind::Transport,
       "Transport error: HTTP 502 Bad Gateway from /rpc: a\xEF\xBF\xBD", false},
      {"body not UTF-8", body("{\"x\":\"\xff\"}"), OpenRpcErrorKind::Deserialization,
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 6",
       false},
      {"malformed JSON", body("{\"jsonrpc\":"), OpenRpcErrorKind::Deserialization,
       "Deserialization error: Failed to parse response: ", true},
      {"neither", body(R"({"jsonrpc":"2.0","id":1,"result":null})"),
       OpenRpcErrorKind::InvalidResponse,
       "Invalid response: Response contains neither result nor error", false},
      {"both", body(R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-1,"message":"x"}})"),
       OpenRpcErrorKind::Rpc, "RPC error -1: x", false},
      {"rpc error with data", ProcReply::error(-32000, "bad", Json{{"why", "x"}}),
       OpenRpcErrorKind::Rpc, R"(RPC error -32000: bad (data: {"why":"x"}))", false},
      {"closed without an answer", ProcReply::close(), OpenRpcErrorKind::Transport,
       "Transport error: Request failed: ", true},
      {"body cut short",
       raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"j"),
       OpenRpcErrorKind::Transport, "Transport error: Failed to read response body: ", true},
      {"not HTTP", raw("garbage\r\n\r\n"), OpenRpcErrorKind::Transport,
       "Transport error: Request failed: ", true},
  };
  for (const auto& c : cases) {
    // The reply is captured by copy, so the script owns what it returns.
    fake_->set_script([reply = c.reply](const ProcRequest&) { return reply; });
    auto out = call();
    // ASSERT, not EXPECT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind(), c.kind) << c.what << ": " << out.error().text();
    if (c.prefix) {
      // rfind with position 0 can match just at the start, which makes this a starts-with test.
      EXPECT_EQ(out.error().text().rfind(c.text, 0), 0u) << c.what << ": " << out.error().text();
    } else {
      EXPECT_EQ(out.error().text(), c.text) << c.what;
    }
  }
}

TEST_F(OpenRpcTransportTest, MissingSocketIsAConnectionError) {
  // Stopping the fake also has to remove the socket file: the text expected below is that of a
  // missing path, not of a refused connection.
  fake_.reset();
  auto out = call();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), OpenRpcErrorKind::Connection);
  EXPECT_EQ(out.error().text(),
            "Connection error: Failed to connect to " + path_ + ": No such file or directory");
}

TEST_F(OpenRpcTransportTest, IdsKeepCountingAcrossFailures) {
  ASSERT_TRUE(call());  // id 1
  fake_->set_script([](const ProcRequest&) { return ProcReply::close(); });
  EXPECT_FALSE(call());  // id 2, no answer
  fake_.reset();
  EXPECT_FALSE(call());  // id 3, nobody listening
  // The new fake has its own request list, so the one request it saw is the fourth call; the
  // transport was kept and went on counting.
  fake_.emplace(path_);
  ASSERT_TRUE(call());  // id 4
  auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json["id"], 4);
}

TEST_F(OpenRpcTransportTest, AnswerSplitAcrossReads) {
  struct Case {
    std::size_t piece;
    std::chrono::milliseconds pause;
  };
  // Small pieces let the answer break inside the status line, a header or the JSON, so the reader
  // has to join partial reads.
  for (const Case c : {Case{1, std::chrono::milliseconds(0)}, Case{7, std::chrono::milliseconds(2)},
                       Case{64, std::chrono::milliseconds(1)}}) {
    fake_->set_script([c](const ProcRequest&) {
      // The nested braces build {"jobs":[{"id":1,"name":"x"}]}: lists of name and value pairs
      // become objects.
      auto r = ProcReply::result({{"jobs", Json::array({{{"id", 1}, {"name", "x"}}})}});
      r.piece_bytes = c.piece;
      r.piece_pause = c.pause;
      return r;
    });
    auto out = call("job.list");
    ASSERT_TRUE(out) << c.piece << ": " << out.error().text();
    EXPECT_EQ((*out)["jobs"][0]["name"], "x");
  }
}

TEST_F(OpenRpcTransportTest, DeadlineEndsAnExchangeThatNeverAnswers) {
  fake_->set_script([](const ProcRequest&) { return ProcReply::hang(); });
  // The deadline is a point in time, not a duration, so the 50 ms start before the connection is
  // opened. The connection succeeds, hence a Transport error below and not a Connection one.
  auto out = call("job.list", OrderedJson::object(),
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Transport error: Request failed: operation timed out");
}

}  // namespace
}  // namespace zorv::openrpc
