#pragma once
// Reads an HTTP/1.1 request (its head, or the rest of it) into a Beast parser, in the calling
// coroutine rather than inside a composed operation, so that whatever the parser throws is caught
// here and ends only this request. Unparsed bytes never exceed kFieldSectionLimit: the head, every
// chunk-size line with its extensions, and the trailer section each have to fit, and no single
// field can outgrow what the parser's field storage holds.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <string_view>

#include "http/framing.h"

namespace zorv::http {

namespace detail {

inline ReadOutcome parse_failure(const boost::beast::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit) return {ReadFailure::HeadTooLarge, {}};
  if (ec == bhttp::error::body_limit) return {ReadFailure::BodyTooLarge, {}};
  if (ec == bhttp::error::partial_message) return {ReadFailure::Truncated, {}};
  if (ec == bhttp::error::end_of_stream) return {ReadFailure::Closed, {}};
  return {ReadFailure::Malformed, ec.message()};
}

}  // namespace detail

enum class ReadUntil { Head, End };

// Reads from `stream` into `buffer` and feeds `parser` until the head (or the whole message) is
// parsed. Bytes after the message stay in `buffer` for the next request. The stream's own
// time-outs apply; a time-out or a cancellation reads as Closed.
template <class Stream, class Parser>
boost::asio::awaitable<ReadOutcome> read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                 Parser& parser, ReadUntil until) {
  namespace bhttp = boost::beast::http;
  parser.header_limit(static_cast<std::uint32_t>(kFieldSectionLimit));
  // Stop after the head when only the head is wanted: its parser may not take a body.
  parser.eager(until == ReadUntil::End);
  auto finished = [&] {
    return until == ReadUntil::Head ? parser.is_header_done() : parser.is_done();
  };
  for (;;) {
    if (finished()) co_return ReadOutcome{};
    if (buffer.size() > 0) {
      boost::beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::exception& e) {
        co_return ReadOutcome{ReadFailure::Internal, e.what()};
      } catch (...) {
        co_return ReadOutcome{ReadFailure::Internal, "unknown exception"};
      }
      buffer.consume(used);
      if (!ec && used > 0) continue;
      if (ec && ec != bhttp::error::need_more) co_return detail::parse_failure(ec);
      if (finished()) co_return ReadOutcome{};
    }
    if (buffer.size() >= kFieldSectionLimit) {
      if (!parser.is_header_done()) co_return ReadOutcome{ReadFailure::HeadTooLarge, {}};
      auto pending = buffer.data();
      co_return ReadOutcome{classify_overflow(std::string_view(
                                static_cast<const char*>(pending.data()), pending.size())),
                            {}};
    }
    const std::size_t room = boost::beast::read_size(buffer, kFieldSectionLimit - buffer.size());
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return ReadOutcome{ReadFailure::Closed, {}};
      boost::beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (eof_ec) co_return detail::parse_failure(eof_ec);
      continue;
    }
    if (ec)
      co_return ReadOutcome{parser.got_some() ? ReadFailure::Truncated : ReadFailure::Closed,
                            ec.message()};
  }
}

}  // namespace zorv::http
