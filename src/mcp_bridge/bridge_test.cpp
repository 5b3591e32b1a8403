// The stdio bridge against a scripted service on a Unix socket, and without any service.

#include "mcp_bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp_bridge/socket_path.h"

namespace zorv::mcp_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The environment is replaced by a map, so the cases do not depend on the variables of the test
// process. "/s/" and "/s" must give the same path, and an explicit socket path wins over HOME.
TEST(BridgeSocketPath, FollowsTheServiceRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: an error
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/zorv/var/sockets/zorv_embedder/rpc.sock"},
      {{{"HOME", "/h"}, {"ZORV_SOCKET_DIR", "/s/"}}, "/s/zorv_embedder/rpc.sock"},
      {{{"ZORV_SOCKET_DIR", "/s"}}, "/s/zorv_embedder/rpc.sock"},
      {{{"HOME", "/h"}, {"ZORV_EMBEDDER_SOCKET", "/x/y.sock"}}, "/x/y.sock"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto path = service_socket_path([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    if (c.expected.empty()) {
      // Stops the test here if a path came back, since reading `error()` of a result that holds a
      // value is undefined.
      ASSERT_FALSE(path);
      EXPECT_NE(path.error().find("HOME"), std::string::npos);
    } else {
      // `value()` throws when the result is an error, so an unexpected failure is reported by the
      // test framework.
      EXPECT_EQ(path.value(), c.expected);
    }
  }
}

// A service stand-in: answers each POST with the next scripted reply (or echoes the body), and
// closes the connection after each answer when asked to.
class ScriptedService {
 public:
  struct Reply {
    unsigned status;
    std::string body;
  };
  // The process id and the counter keep socket names apart between parallel test processes and
  // between services in one process. A leftover file must be removed before the acceptor is built,
  // because binding to an existing path fails. The acceptor already listens when the constructor
  // returns, so a client may connect before the thread reaches its first accept.
  explicit ScriptedService(bool close_after_each = false)
      : path_((std::filesystem::temp_directory_path() /
               ("zorv_bridge_test_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter_++) + ".sock"))
                  .string()),
        acceptor_(io_,
                  (std::filesystem::remove(path_), asio::local::stream_protocol::endpoint(path_))),
        close_after_each_(close_after_each) {
    // Started in the body, not in the initialiser list: `mutex_` and the vectors are declared
    // after `thread_` and must exist before `serve` uses them.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    // A blocked accept does not wake when the acceptor closes: a last connection wakes it.
    stopping_ = true;
    asio::io_context io;
    asio::local::stream_protocol::socket waker(io);
    beast::error_code ignored;
    waker.connect(asio::local::stream_protocol::endpoint(path_), ignored);
    // `serve` handles one connection at a time and notices `stopping_` just after an accept, so an
    // open client connection would keep this join waiting. The tests declare the bridge after the
    // service, so the bridge is destroyed first.
    thread_.join();
    std::filesystem::remove(path_);
  }
  // Replies are used up in the order they were scripted; once none are left, the service echoes
  // again.
  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Returns a copy, so the caller can look at it without the lock while the serving thread goes
  // on.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    for (;;) {
      beast::error_code ec;
      asio::local::stream_protocol::socket socket(io_);
      acceptor_.accept(socket, ec);
      // Checked before counting, so the waking connection of the destructor does not show up in
      // `connections_`.
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      // Lives as long as the connection, because a read may take in bytes that belong to the next
      // request.
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        // Also the normal way out when the client closes its end; the outer loop then accepts the
        // next connection.
        if (ec) break;
        Reply reply{200, req.body()};
        {
          std::lock_guard lock(mutex_);
          // Recorded before the reply is written, so a test that has received its answer finds the
          // body in `bodies()`.
          bodies_.push_back(req.body());
          if (!replies_.empty()) {
            reply = replies_.front();
            replies_.erase(replies_.begin());
          }
        }
        // 11 stands for HTTP/1.1.
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        res.set(http::field::content_type, "application/json");
        res.body() = reply.body;
        res.keep_alive(!close_after_each_);
        // Sets the content length from the body, so it must come after the body is assigned.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || close_after_each_) break;
      }
    }
  }

  static inline int counter_ = 0;
  // The declaration order matters here: `acceptor_` is built from `path_` and `io_`.
  std::string path_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  bool close_after_each_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  // This list, `bodies_` and `connections_` are shared with the serving thread and guarded by
  // `mutex_`.
  std::vector<Reply> replies_;
  std::vector<std::string> bodies_;
  std::size_t connections_ = 0;
};

TEST(Bridge, ForwardsRequestsAndNotifications) {
  ScriptedService service;
  Bridge bridge(service.path(), 5s);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(bridge.handle_line(ping + "\r"), ping);  // echoed by the stand-in
  EXPECT_EQ(bridge.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
            std::nullopt);
  // A multi-line answer becomes one line.
  service.script({200, "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 2,\n  \"result\": {}\n}"});
  // The keys come back sorted, "id" before "jsonrpc", because the bridge parses and re-serialises
  // a body with line breaks.
  EXPECT_EQ(bridge.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(service.bodies().size(), 3u);
  // The notification reached the service unchanged although it produced no output.
  EXPECT_EQ(service.bodies()[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(service.connections(), 1u);  // one kept-alive connection
}

TEST(Bridge, RejectedBodiesBecomeErrorAnswers) {
  ScriptedService service;
  Bridge bridge(service.path(), 5s);
  service.script({422, "Failed to deserialize the JSON body into the target type: x"});
  // The bridge checks that "method" is present, not its type, so the number 5 is passed on and the
  // service's 422 decides.
  auto answer = Json::parse(*bridge.handle_line(R"({"jsonrpc":"2.0","id":"a","method":5})"));
  EXPECT_EQ(answer["id"], "a");
  EXPECT_EQ(answer["error"]["code"], kInvalidRequest);
  EXPECT_EQ(answer["error"]["message"],
            "The service answered HTTP 422: Failed to deserialize the JSON body into the target "
            "type: x");
  service.script({500, "boom"});
  answer = Json::parse(*bridge.handle_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
  EXPECT_EQ(answer["error"]["code"], kInternalError);
}

// Each answer closes its connection, so the next request needs a new one. Three recorded bodies
// for three lines show that none was lost or delivered twice.
TEST(Bridge, ReconnectsWhenTheServiceClosesBetweenRequests) {
  ScriptedService service(/*close_after_each=*/true);
  Bridge bridge(service.path(), 5s);
  for (int i = 0; i < 3; ++i) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})";
    EXPECT_EQ(bridge.handle_line(line), line);
  }
  EXPECT_EQ(service.bodies().size(), 3u);
}

// Nothing listens on this path, so the expected answers come from the bridge itself. The
// notification is the one case in the table that attempts a post, and its failure must stay
// silent.
TEST(Bridge, LocalAnswersWithoutService) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / "zorv_no_such.sock").string();
  Bridge bridge(missing, 2s);
  struct Case {
    std::string line;
    std::optional<Json> answer;  // nullopt: no line written
  } cases[] = {
      {"", std::nullopt},
      {"   \r", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", std::nullopt},
      {"{not json",
       Json{{"jsonrpc", "2.0"},
            {"id", nullptr},
            {"error",
             {{"code", kParseError}, {"message", "Parse error: the line is not valid JSON"}}}}},
      {"[1,2]", Json{{"jsonrpc", "2.0"},
                     {"id", nullptr},
                     {"error",
                      {{"code", kInvalidRequest},
                       {"message",
                        "Invalid Request: expected one JSON-RPC message "
                        "object per line"}}}}},
      {R"({"jsonrpc":"2.0","id":4})",
       Json{
           {"jsonrpc", "2.0"},
           {"id", 4},
           {"error", {{"code", kInvalidRequest}, {"message", "Invalid Request: missing method"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = bridge.handle_line(c.line);
    if (!c.answer) {
      EXPECT_EQ(line, std::nullopt);
    } else {
      ASSERT_TRUE(line);
      // Compared as parsed values, so the member order of the answer is not tested here.
      EXPECT_EQ(Json::parse(*line), *c.answer);
    }
  }
  // A request gets an answer that says how to start the service; the bridge stays usable.
  for (int i = 0; i < 2; ++i) {
    auto answer =
        Json::parse(*bridge.handle_line(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})"));
    EXPECT_EQ(answer["id"], "x");
    EXPECT_EQ(answer["error"]["code"], kServiceUnavailable);
    const std::string message = answer["error"]["message"];
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    EXPECT_NE(message.find("Start it with scripts/run.sh"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace zorv::mcp_bridge
