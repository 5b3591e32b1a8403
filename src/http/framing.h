#pragma once
// What can go wrong while a request is framed, and the checks that decide whether the end of a
// request can be known with certainty. When it cannot, the connection must close after the answer
// (RFC 9112 section 6.1): the bytes that follow cannot be trusted to start the next request.

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::http {

// Most bytes a request head may take, and most bytes a chunk-size line (with its extensions) or
// the trailer section may take. Both stay below the 64 KiB that one field of the parser can hold.
inline constexpr std::size_t kFieldSectionLimit = 64 * 1024;

enum class ReadFailure {
  None,
  Closed,            // end of stream before a request began, time-out or cancellation
  Truncated,         // the peer went away in the middle of a request
  HeadTooLarge,      // 431
  TrailerTooLarge,   // 431
  ChunkLineTooLong,  // 400: a chunk-size line (extensions included) over the limit
  BodyTooLarge,      // the parser's body limit was reached
  Malformed,         // 400: the bytes are not a valid HTTP/1.1 request
  Internal,          // 500: the parser failed in an unexpected way
};

struct ReadOutcome {
  ReadFailure failure = ReadFailure::None;
  std::string what;  // a description for malformed and internal failures

  explicit operator bool() const { return failure == ReadFailure::None; }
};

// The status that answers a failure, or nullopt when nothing can or need be answered (the peer is
// gone, or the body limit, whose answer depends on the program).
std::optional<unsigned> failure_status(ReadFailure failure);

// The plain-text reason sent with `failure_status`.
std::string failure_text(const ReadOutcome& outcome);

// Checks a parsed request head for framing that leaves the end of the message uncertain: a
// Transfer-Encoding together with a Content-Length, a Transfer-Encoding whose last coding is not
// "chunked", or a Transfer-Encoding in an HTTP/1.0 request. Returns the reason when the request
// must be refused with 400 and the connection closed.
std::optional<std::string> framing_error(const boost::beast::http::fields& fields,
                                         unsigned version);

// Tells apart, for unparsed bytes that went over kFieldSectionLimit after the head, a trailer
// section (the last chunk was seen) from a chunk-size line.
ReadFailure classify_overflow(std::string_view pending);

}  // namespace zorv::http
