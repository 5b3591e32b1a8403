#pragma once
// Reads a request body whose length the head announced (Content-Length) straight into the string
// that keeps it: first the bytes already buffered after the head, then reads from the stream into
// the string's own storage, each as large as what is left. No parser sees the bytes (a sized body
// has no framing of its own), so nothing is copied twice and no read is capped at a buffer size.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstring>
#include <string>

#include "http/framing.h"

namespace zorv::http {

// Reads `length` bytes of body into `body` (replacing what it held). Bytes in `buffer` come
// first; what follows the body stays there for the next request. The stream's own time-outs
// apply. A stream that ends or fails before the last byte gives Truncated, as the parser would:
// with no description at the end of the stream, with the error's description otherwise.
template <class Stream>
boost::asio::awaitable<ReadOutcome> read_sized_body(Stream& stream,
                                                    boost::beast::flat_buffer& buffer,
                                                    std::size_t length, std::string& body) {
  // Sized without writing: pages of a body that never arrives are not touched, as with the
  // parser's reserve. Every byte is written below before the body is used.
  body.clear();
  // The size comes from `length`, not from the operation's argument: libstdc++ 12 passes the
  // grown capacity there, which can be larger than asked.
  body.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  const auto buffered = buffer.data();
  std::size_t got = std::min(length, buffered.size());
  if (got > 0) std::memcpy(body.data(), buffered.data(), got);
  buffer.consume(got);
  while (got < length) {
    auto [ec, n] =
        co_await stream.async_read_some(boost::asio::buffer(body.data() + got, length - got),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    got += n;
    if (ec == boost::asio::error::eof) co_return ReadOutcome{ReadFailure::Truncated, {}};
    if (ec) co_return ReadOutcome{ReadFailure::Truncated, ec.message()};
  }
  co_return ReadOutcome{};
}

}  // namespace zorv::http
