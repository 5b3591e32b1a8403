/*
 * Checks whether the fields of a parsed head leave the end of the message certain, sorts oversized
 * unparsed bytes into trailer or chunk line, and turns a read failure into the status and text of
 * an answer. The functions share no state; `read_request` calls `classify_overflow` once its
 * buffer is full after the head.
 */
#include "http/framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace zorv::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;

std::optional<unsigned> failure_status(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::HeadTooLarge:
    case ReadFailure::TrailerTooLarge:
      return 431;
    case ReadFailure::ChunkLineTooLong:
    case ReadFailure::Malformed:
      return 400;
    case ReadFailure::Internal:
      return 500;
    case ReadFailure::None:
    case ReadFailure::Closed:
    case ReadFailure::Truncated:
    case ReadFailure::BodyTooLarge:
      break;
  }
  return std::nullopt;
}

std::string failure_text(const ReadOutcome& outcome) {
  switch (outcome.failure) {
    case ReadFailure::HeadTooLarge:
      return "Request header fields too large";
    case ReadFailure::TrailerTooLarge:
      return "Request trailer fields too large";
    case ReadFailure::ChunkLineTooLong:
      return "Bad request: chunk header too long";
    case ReadFailure::Malformed:
      return "Bad request: " + outcome.what;
    case ReadFailure::Internal:
      return "Internal server error";
    default:
      return outcome.what;
  }
}

std::optional<std::string> framing_error(const bhttp::fields& fields, unsigned version) {
  // Points into the storage of `fields`. Stays empty when the field lists no coding, which then
  // fails the "chunked" comparison below.
  std::string_view last_coding;
  bool has_transfer_encoding = false;
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  // Repeated fields come in the order they were added, so "gzip" in one and "chunked" in the next
  // leave "chunked" as the last coding.
  for (auto it = first; it != last; ++it) {
    has_transfer_encoding = true;
    for (auto coding : bhttp::token_list(it->value())) {
      last_coding = std::string_view(coding.data(), coding.size());
    }
  }
  if (!has_transfer_encoding) return std::nullopt;
  if (fields.count(bhttp::field::content_length) > 0) {
    return "both Transfer-Encoding and Content-Length";
  }
  if (version < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  if (!beast::iequals(last_coding, "chunked")) return "the last transfer coding is not chunked";
  return std::nullopt;
}

ReadFailure classify_overflow(std::string_view pending) {
  // The CRLF that ends the previous chunk's data may still be unparsed.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < pending.size() && pending[digits] == '0') ++digits;
  // The size must be zeros alone: "000;ext=1" counts three and stops at ";", while "10" counts
  // none and "0a" stops at another hex digit.
  const bool last_chunk =
      digits > 0 && (digits == pending.size() || pending[digits] == ';' ||
                     pending[digits] == '\r' || pending[digits] == ' ' || pending[digits] == '\t');
  // Without its CRLF the last-chunk line is itself what grew too long, as in "0;eee".
  if (last_chunk && pending.find("\r\n", digits) != std::string_view::npos) {
    return ReadFailure::TrailerTooLarge;
  }
  return ReadFailure::ChunkLineTooLong;
}

}  // namespace zorv::http
