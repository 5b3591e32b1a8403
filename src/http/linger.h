#pragma once
// Closing a connection after an answer while the client may still be sending the request: stop
// sending, then read and discard what still arrives (bounded in time and size), so that the
// client gets to read the answer instead of a connection reset.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace zorv::http {

inline constexpr std::size_t kMaxLingerDiscard = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds kLingerTimeout{5};

// `Stream` is a Beast stream with a time-out (basic_stream, tcp_stream).
template <class Stream>
boost::asio::awaitable<void> linger(Stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
  std::vector<char> scratch(64 * 1024);
  std::size_t discarded = 0;
  stream.expires_after(kLingerTimeout);
  while (discarded < kMaxLingerDiscard) {
    auto [read_ec, n] = co_await stream.async_read_some(
        boost::asio::buffer(scratch), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (read_ec) break;
    discarded += n;
  }
}

}  // namespace zorv::http
