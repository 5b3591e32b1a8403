#include "http/body_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/timed_socket.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Timed = TimedSocket<Socket>;
using namespace std::chrono_literals;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Result {
  ReadOutcome outcome;
  std::string body;
  std::string left_over;  // left in the buffer
  std::string unread;     // left in the stream, read after the body until its end
  bool timed_out = false;
};

// Serves `length` bytes of body from `buffered` (what followed the head) and then the socket, to
// which the client writes `pieces` one after another (yielding between them, so that each tends
// to arrive in its own read), then ends the stream unless `keep_open`.
Result read_body(std::string buffered, std::vector<std::string> pieces, std::size_t length,
                 bool keep_open = false, std::chrono::milliseconds deadline = 10s) {
  asio::io_context io;
  Socket client(io);
  Socket server_end(io);
  asio::local::connect_pair(server_end, client);
  Result result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& piece : pieces) {
          co_await asio::async_write(client, asio::buffer(piece), asio::use_awaitable);
          co_await asio::post(io, asio::use_awaitable);
        }
        if (!keep_open) client.shutdown(Socket::shutdown_send);
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Lives in the coroutine: its timer goes with it, so `run` returns once the read ends.
        Timed server(std::move(server_end));
        boost::beast::flat_buffer buffer;
        // An empty buffer has no storage yet: memcpy must not get its null pointer.
        if (!buffered.empty()) {
          auto prepared = buffer.prepare(buffered.size());
          std::memcpy(prepared.data(), buffered.data(), buffered.size());
          buffer.commit(buffered.size());
        }
        server.expires_after(deadline);
        result.outcome = co_await read_sized_body(server, buffer, length, result.body);
        server.expires_never();
        result.left_over = boost::beast::buffers_to_string(buffer.data());
        result.timed_out = server.timed_out();
        while (!keep_open && result.outcome) {
          char chunk[4096];
          auto [ec, n] = co_await server.async_read_some(asio::buffer(chunk),
                                                         asio::as_tuple(asio::use_awaitable));
          result.unread.append(chunk, n);
          if (ec) break;
        }
      },
      rethrow);
  io.run();
  return result;
}

TEST(ReadSizedBody, TakesBufferedBytesThenTheStream) {
  const std::string body = pattern(2 * 1024 * 1024);
  const std::string next = "GET /health HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t buffered;      // body bytes already read with the head
    std::size_t piece;         // size of the pieces the client sends the rest in
    std::string after_buffer;  // what follows the body in the buffer
  } cases[] = {
      {"all in the buffer, next request behind it", body.size(), 0, next},
      {"nothing buffered, one write", 0, body.size(), ""},
      {"some buffered, 1 KiB pieces", 1000, 1024, ""},
      {"some buffered, odd pieces", 65537, 3001, ""},
      {"one byte at a time for the first pieces", 3, 1, ""},
  };
  // Short bodies, around the sizes a string holds in place and the first sizes it allocates.
  for (std::size_t length : {1, 15, 16, 24, 31, 32, 100}) {
    SCOPED_TRACE(length);
    const std::string small = body.substr(0, length);
    auto r = read_body(small.substr(0, length / 2), {small.substr(length / 2), next}, length);
    ASSERT_TRUE(r.outcome) << r.outcome.what;
    EXPECT_EQ(r.body, small);
    EXPECT_EQ(r.unread, next);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    std::size_t at = c.buffered;
    // One-byte pieces make a slow test; send the tail in one piece after 2,000 of them.
    for (int n = 0; at < body.size() && n < 2000; ++n) {
      const std::size_t size = std::min(c.piece, body.size() - at);
      pieces.push_back(body.substr(at, size));
      at += size;
    }
    if (at < body.size()) pieces.push_back(body.substr(at));
    pieces.push_back(next);
    auto r = read_body(body.substr(0, c.buffered) + c.after_buffer, pieces, body.size());
    ASSERT_TRUE(r.outcome) << r.outcome.what;
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);
    // Bytes after the body are never read past: what follows stays in the buffer or the socket.
    EXPECT_EQ(r.left_over, c.after_buffer);
    EXPECT_EQ(r.unread, next);
  }
}

TEST(ReadSizedBody, EmptyAndCutOffBodies) {
  auto empty = read_body("GET", {}, 0);
  EXPECT_TRUE(empty.outcome);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.left_over, "GET");

  auto cut_in_buffer = read_body("abc", {}, 10);
  EXPECT_EQ(cut_in_buffer.outcome.failure, ReadFailure::Truncated);
  EXPECT_EQ(cut_in_buffer.outcome.what, "");

  auto cut_in_stream = read_body("abc", {"defg"}, 10);
  EXPECT_EQ(cut_in_stream.outcome.failure, ReadFailure::Truncated);
  EXPECT_FALSE(cut_in_stream.timed_out);
}

TEST(ReadSizedBody, AClientThatStallsMidBodyTimesOut) {
  auto r = read_body("abc", {"def"}, 100, /*keep_open=*/true, /*deadline=*/50ms);
  EXPECT_EQ(r.outcome.failure, ReadFailure::Truncated);
  EXPECT_EQ(r.outcome.what, boost::beast::error_code(boost::beast::error::timeout).message());
  EXPECT_TRUE(r.timed_out);
}

TEST(TimedSocket, TheLatestDeadlineDecides) {
  struct Case {
    const char* name;
    void (*arm)(Timed&);
    bool times_out;
  } cases[] = {
      // Cleared before it passed: a handler may take longer than a transfer time-out.
      {"cleared",
       [](Timed& s) {
         s.expires_after(20ms);
         s.expires_never();
       },
       false},
      // Moved later while the timer waits for the earlier one.
      {"moved later",
       [](Timed& s) {
         s.expires_after(20ms);
         s.expires_after(10s);
       },
       false},
      // Moved earlier: the timer is re-armed.
      {"moved earlier",
       [](Timed& s) {
         s.expires_after(10s);
         s.expires_after(20ms);
       },
       true},
      {"passes while reading", [](Timed& s) { s.expires_after(20ms); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Socket client(io);
    Socket server_end(io);
    asio::local::connect_pair(server_end, client);
    if (!c.times_out) {
      // The byte arrives after the pause, well after the first deadline would have passed.
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(io, 80ms);
            co_await pause.async_wait(asio::use_awaitable);
            co_await asio::async_write(client, asio::buffer("x", 1), asio::use_awaitable);
          },
          rethrow);
    }
    boost::system::error_code ec;
    bool timed_out = false;
    bool open = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Lives in the coroutine: its timer goes with it, so `run` returns once the read ends.
          Timed server(std::move(server_end));
          c.arm(server);
          char byte = 0;
          auto [read_ec, n] = co_await server.async_read_some(asio::buffer(&byte, 1),
                                                              asio::as_tuple(asio::use_awaitable));
          ec = read_ec;
          timed_out = server.timed_out();
          open = server.socket().is_open();
        },
        rethrow);
    io.run();
    EXPECT_EQ(timed_out, c.times_out);
    EXPECT_EQ(open, !c.times_out);
    if (c.times_out) {
      EXPECT_EQ(ec, boost::beast::error::timeout);
    } else {
      EXPECT_FALSE(ec) << ec.message();
    }
  }
}

}  // namespace
}  // namespace zorv::http
