/*
 * Drives serve_connection over a connected pair of local sockets, with client and service as two
 * coroutines on one event loop. A test builds raw request bytes, cuts them into pieces, and gets
 * back what the service wrote until it closed. The loop runs until both coroutines end, so a
 * session that fails to close shows up as a hanging test. Router and state last for one test,
 * while the sockets and the loop are new for each exchange.
 */
#include "server/http_session.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace zorv::server {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

// The declared length is separate from the body so that a test can promise more than it sends: the
// mid-body stall declares 100 bytes and sends 17.
std::string post_rpc(std::size_t content_length, const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(content_length) + "\r\n\r\n" + body;
}

// A "health" call padded to exactly `size` bytes.
std::string health_body(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","method":"health","id":1,"pad":")";
  const std::string tail = "\"}";
  // The fixed parts take 49 and 2 bytes, so a size of 200 gives 149 x's. Sizes below 51 must not
  // be passed, as the unsigned subtraction would wrap to a huge count.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::vector<std::string> split(const std::string& bytes, std::size_t piece) {
  std::vector<std::string> pieces;
  // The last piece may be shorter: 10 bytes cut by 7 give 7 and 3. A piece of 0 would never
  // advance, and empty input gives no pieces.
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    pieces.push_back(bytes.substr(at, piece));
  return pieces;
}

struct SessionTest : ::testing::Test {
  std::shared_ptr<embedder::AppState> state =
      std::make_shared<embedder::AppState>(embedder::AppStateOptions{});
  // Built from the state above, so the two members must stay in this order.
  std::shared_ptr<const Router> router = std::make_shared<const Router>(state);

  // Serves one connection: the client sends `pieces` one after another, then ends its side
  // unless `keep_open`, and reads until the service closes. Returns all the service wrote.
  std::string exchange(std::vector<std::string> pieces, bool keep_open = false,
                       SessionTimeouts timeouts = {}) {
    // Declared before the sockets so that it outlives them; they are destroyed in reverse order.
    asio::io_context io;
    Socket client(io);
    Socket server(io);
    asio::local::connect_pair(server, client);
    // With no ConnectionSet, draining plays no part: only the requests, the client's end of stream
    // or a time-out end the session. Nothing runs until io.run() below.
    asio::co_spawn(io, serve_connection(std::move(server), router, nullptr, timeouts),
                   asio::detached);
    std::string answer;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const auto& piece : pieces) {
            auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece),
                                                      asio::as_tuple(asio::use_awaitable));
            // The service may close before everything is sent. Sending stops then, but the answer
            // is still read below.
            if (ec) break;
          }
          // Closes only the sending side: the service sees the end of the stream when it looks for
          // a next request, and its answers can still arrive.
          if (!keep_open) client.shutdown(Socket::shutdown_send);
          for (;;) {
            char chunk[4096];
            auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk),
                                                           asio::as_tuple(asio::use_awaitable));
            // A read that ends in an error brings zero bytes, so appending before the check adds
            // nothing.
            answer.append(chunk, n);
            if (ec) break;
          }
        },
        asio::detached);
    // Returns once both coroutines have finished, which also keeps the locals they hold by
    // reference alive long enough.
    io.run();
    return answer;
  }
};

TEST_F(SessionTest, BodiesAtAndOverTheLimit) {
  // Exactly the limit, in many small writes: read whole and answered.
  const std::string at_limit = health_body(kMaxJsonBody);
  auto answer = exchange(split(post_rpc(at_limit.size(), at_limit), 7001));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"("result":{)"), std::string::npos) << answer;

  // One byte over: refused from the head, the connection closes after the answer.
  const std::string over = health_body(kMaxJsonBody + 1);
  // The session compares the declared length with the limit before reading a body, so the 413
  // depends on the head alone, however much of the body has arrived.
  answer = exchange(split(post_rpc(over.size(), over), 65536));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: length limit exceeded"));
}

TEST_F(SessionTest, RequestsSplitAnywhereOrSentTogetherAreAllAnswered) {
  const std::string call = health_body(200);
  const std::string two = post_rpc(call.size(), call) + post_rpc(call.size(), call);
  // One byte at a time splits even the line ends. The full size delivers both requests at once, so
  // the second must survive in the buffer that the session keeps between requests.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, two.size()}) {
    SCOPED_TRACE(piece);
    auto answer = exchange(split(two, piece));
    std::size_t answers = 0;
    for (auto at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = answer.find("HTTP/1.1 200 OK", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 2u) << answer;
  }
}

TEST_F(SessionTest, AnswersLargerThanTheSocketBufferArriveWhole) {
  // The first answer echoes the id: 1 MB, far more than one send into the socket takes, so the
  // rest is written while the client reads. The second call on the connection is answered after.
  const std::string id(1 << 20, 'i');
  const std::string large = R"({"jsonrpc":"2.0","method":"health","id":")" + id + R"("})";
  const std::string small = R"({"jsonrpc":"2.0","method":"health","id":2})";
  const auto answer = exchange({post_rpc(large.size(), large) + post_rpc(small.size(), small)});
  std::vector<std::size_t> starts;
  for (auto at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answer.find("HTTP/1.1 200 OK", at + 1)) {
    starts.push_back(at);
  }
  // Must be an assertion that stops the test, because starts[1] is read below.
  ASSERT_EQ(starts.size(), 2u) << answer.substr(0, 300);
  const std::string first = answer.substr(0, starts[1]);
  const auto body_at = first.find("\r\n\r\n") + 4;
  // 16 is the length of the searched header name with its colon and space. Comparing the declared
  // length with the bytes before the second status line shows any byte lost or repeated where the
  // asynchronous write takes over from the first send.
  EXPECT_EQ(std::stoul(first.substr(first.find("Content-Length: ") + 16)), first.size() - body_at);
  EXPECT_NE(first.find(R"("id":")" + id + R"(")"), std::string::npos);
  EXPECT_NE(answer.find(R"("id":2)", starts[1]), std::string::npos);
}

TEST_F(SessionTest, StalledClientsAreClosedWithoutAnAnswer) {
  // The first value is the idle limit, which ends the first two cases; the second is the transfer
  // limit, which ends the stalled body.
  const SessionTimeouts short_timeouts{50ms, 50ms};
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent after connecting", ""},
      {"stalls in the head", "POST /rpc HTTP/1.1\r\nContent-Ty"},
      {"stalls mid-body", post_rpc(100, R"({"jsonrpc":"2.0",)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    if (!c.sent.empty()) pieces.push_back(c.sent);
    // The client keeps its side open, so only a deadline can end the exchange.
    EXPECT_EQ(exchange(pieces, /*keep_open=*/true, short_timeouts), "");
  }
}

}  // namespace
}  // namespace zorv::server
