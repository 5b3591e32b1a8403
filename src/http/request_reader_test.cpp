/*
 * Runs `read_request` over connected pairs of Unix sockets, so that reads, buffering and end of
 * stream behave as on a real connection. `Reading` holds the common course: one coroutine writes
 * the bytes and ends the stream while another reads the head and then the rest, and the results
 * stay in its members for the test to examine. One test drives the two steps by hand to change the
 * parser type between them, and a parser that throws covers the exception path.
 */
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>
#include <string>

namespace zorv::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

// Feeds `bytes` (then end of stream) to a parser through a socket pair and reads with
// `read_request`, first the head and then, when it parsed, the rest.
template <class Parser = bhttp::request_parser<bhttp::string_body>>
struct Reading {
  // The head's outcome if that failed, otherwise the outcome of reading the rest.
  ReadOutcome outcome;
  Parser parser;
  std::string left_over;  // bytes kept in the buffer after the message

  // Everything happens in the constructor: `io.run()` returns only when both coroutines have
  // ended, so their references to the local sockets and to `bytes` stay valid. The default body
  // limit is 1,048,576 bytes.
  explicit Reading(const std::string& bytes, std::size_t body_limit = 1 << 20) {
    parser.body_limit(body_limit);
    asio::io_context io;
    Socket server(io);
    Socket client(io);
    asio::local::connect_pair(server, client);
    // Writing runs beside reading because a large input may not fit in the socket's buffer, and a
    // blocking write before `io.run()` would then wait for a reader that has not started. Its
    // exceptions are dropped: the write may well fail when the reader refuses the input early and
    // closes.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
          // Gives the reader its end of stream; without it the cut-off body and the empty input
          // would leave it waiting for more bytes.
          client.shutdown(Socket::shutdown_send);
        },
        [](std::exception_ptr) {});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          boost::beast::flat_buffer buffer;
          // Both calls share the parser and the buffer, so body bytes that arrived along with the
          // head are still there for the second call.
          outcome = co_await read_request(server, buffer, parser, ReadUntil::Head);
          if (outcome) outcome = co_await read_request(server, buffer, parser, ReadUntil::End);
          // Copied out here because the buffer ends with this coroutine.
          left_over = boost::beast::buffers_to_string(buffer.data());
          // Makes a write that is still pending fail. Otherwise, after an early refusal, the
          // writer could wait for room forever and `io.run()` would not return.
          server.close();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // An exception from the reading coroutine is rethrown by its completion handler and comes out
    // of this call into the test.
    io.run();
  }
};

// Builds a POST with one chunk. The size "2a" is 42 in hexadecimal, the length of `body`, and must
// change with it. `chunk_ext` brings its own ";", and each trailer field its own CRLF; the final
// CRLF is the empty line that ends the trailer.
std::string chunked_post(const std::string& chunk_ext, const std::string& trailer) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"health"})";
  return "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "2a" +
         chunk_ext + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
}

TEST(ReadRequest, ReadsChunkedBodiesAndKeepsWhatFollows) {
  // The second request is sent in the same stream, directly after the trailer, so a reader that
  // consumed too much would lose its first bytes.
  Reading r(chunked_post(";a=b", "X-T: small\r\n") + "GET /health HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r.outcome) << r.outcome.what;
  EXPECT_EQ(r.parser.get().body(), R"({"jsonrpc":"2.0","id":1,"method":"health"})");
  EXPECT_EQ(r.left_over, "GET /health HTTP/1.1\r\n\r\n");
}

TEST(ReadRequest, ReadsAHeadAloneAndLeavesTheBody) {
  asio::io_context io;
  Socket server(io);
  Socket client(io);
  asio::local::connect_pair(server, client);
  const std::string bytes = "POST /rpc HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  // A blocking write works before `io.run()` because these few bytes fit in the socket's buffer.
  // The client is not shut down, so the reader has to stop by Content-Length and not by end of
  // stream.
  asio::write(client, asio::buffer(bytes));
  ReadOutcome head;
  ReadOutcome rest;
  std::string body;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::empty_body> head_parser;
        head = co_await read_request(server, buffer, head_parser, ReadUntil::Head);
        // Takes over the parsed head under a body type that can store the content. This has to
        // come before any body byte is parsed, which is why the first read stops at the head.
        bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
        rest = co_await read_request(server, buffer, body_parser, ReadUntil::End);
        body = body_parser.get().body();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(head) << head.what;
  EXPECT_TRUE(rest) << rest.what;
  EXPECT_EQ(body, "hello");
}

// Inputs of 70,000 characters exceed the limit of 65,536 bytes for unparsed data, and the body of
// 3,000,000 exceeds the default body limit of `Reading`. The remaining cases are short and fail by
// their form or by ending too soon.
TEST(ReadRequest, BoundsEverySectionWithoutThrowing) {
  struct Case {
    const char* name;
    std::string bytes;
    ReadFailure expected;
  } cases[] = {
      {"trailer field over 64 KiB", chunked_post("", "X-T: " + std::string(70000, 'a') + "\r\n"),
       ReadFailure::TrailerTooLarge},
      {"many trailer fields over 64 KiB",
       chunked_post("",
                    [] {
                      std::string t;
                      // No field here is longer than 50 bytes, but the values alone add up to
                      // 80,000, so the limit is shown to hold for the trailer as a whole.
                      for (int i = 0; i < 2000; ++i)
                        t += "X-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
                      return t;
                    }()),
       ReadFailure::TrailerTooLarge},
      {"unterminated trailer",
       chunked_post("", "X-T: " + std::string(70000, 'a')).substr(0, 200000),
       ReadFailure::TrailerTooLarge},
      {"chunk extension over 64 KiB", chunked_post(";x=" + std::string(70000, 'e'), ""),
       ReadFailure::ChunkLineTooLong},
      {"last chunk extension over 64 KiB",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0;x=" + std::string(70000, 'e') +
           "\r\n\r\n",
       ReadFailure::ChunkLineTooLong},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n",
       ReadFailure::HeadTooLarge},
      {"body over the limit",
       "POST / HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'x'),
       ReadFailure::BodyTooLarge},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       ReadFailure::Malformed},
      {"not HTTP", "HELLO\r\n\r\n", ReadFailure::Malformed},
      {"cut off body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ReadFailure::Truncated},
      {"nothing at all", "", ReadFailure::Closed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reading r(tc.bytes);
    // Only the kind of failure is compared; the text is printed to help with a mismatch.
    EXPECT_EQ(r.outcome.failure, tc.expected) << r.outcome.what;
  }
}

// A parser whose body callback throws, as a stand-in for any fault inside the parser.
class ThrowingParser : public bhttp::basic_parser<true> {
 public:
  bhttp::request<bhttp::empty_body> get() const { return {}; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view, boost::beast::string_view,
                     boost::beast::error_code&) override {}
  // The callbacks for the head report no error, so the head parses normally and the fault arises
  // only in the second read.
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  // Receives body bytes framed by Content-Length, which is the path the test below takes.
  std::size_t on_body_impl(boost::beast::string_view, boost::beast::error_code&) override {
    throw std::length_error("field value too large");
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  // The counterpart for chunked bodies, so that either framing ends in the same exception.
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view,
                                 boost::beast::error_code&) override {
    throw std::length_error("field value too large");
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// The head is read without fault; then "abc" reaches `on_body_impl`, whose exception passes
// through `parser.put` and is caught in `read_request`. Were it not caught there, it would leave
// through `io.run()` and the constructor of `Reading`, and no outcome could be checked.
TEST(ReadRequest, ParserExceptionsBecomeInternalFailures) {
  Reading<ThrowingParser> r("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(r.outcome.failure, ReadFailure::Internal);
  EXPECT_EQ(r.outcome.what, "field value too large");
}

}  // namespace
}  // namespace zorv::http
