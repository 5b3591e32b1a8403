/*
 * Checks the framing decisions as tables of inputs and expected results, without a socket or a
 * parser. Header fields are built by hand for `framing_error`, and `classify_overflow` gets short
 * strings, since it judges only the shape of the bytes and not their amount. The last table pairs
 * each failure with its status.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zorv::http {
namespace {

namespace bhttp = boost::beast::http;

TEST(FramingError, RefusesFramingWhoseEndIsUncertain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned version;
    bool refused;
  } cases[] = {
      {"no framing fields", {}, 11, false},
      {"content length", {{"Content-Length", "5"}}, 11, false},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, 11, false},
      {"chunked, any case", {{"Transfer-Encoding", "Chunked"}}, 11, false},
      {"chunked last of two", {{"Transfer-Encoding", "gzip, chunked"}}, 11, false},
      {"chunked last over two fields",
       {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       11,
       false},
      {"chunked and length",
       {{"Transfer-Encoding", "chunked, identity"}, {"Content-Length", "5"}},
       11,
       true},
      {"length and chunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, 11, true},
      {"chunked not last", {{"Transfer-Encoding", "chunked, identity"}}, 11, true},
      {"identity only", {{"Transfer-Encoding", "identity"}}, 11, true},
      {"empty coding", {{"Transfer-Encoding", ""}}, 11, true},
      {"chunked in HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, 10, true},
  };
  // Each case gets its own field container, so no field carries over to the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bhttp::fields fields;
    // `insert` keeps an earlier field of the same name where `set` would replace it; the case with
    // "gzip" and "chunked" in two fields depends on that.
    for (const auto& [name, value] : tc.fields) fields.insert(name, value);
    // Only the presence of a reason is compared, so the wording can change without touching this
    // table.
    EXPECT_EQ(framing_error(fields, tc.version).has_value(), tc.refused);
  }
}

// The pairs differ in one property at a time: "0" against "10" shows that the size decides, and
// "0;ext" with or without its CRLF shows that the line must also be complete. Empty input counts
// as a chunk line.
TEST(ClassifyOverflow, TellsTrailerFromChunkLine) {
  struct Case {
    std::string pending;
    ReadFailure expected;
  } cases[] = {
      {"0\r\nX-T: aaaa", ReadFailure::TrailerTooLarge},
      {"\r\n000;ext=1\r\nX-T: aaaa", ReadFailure::TrailerTooLarge},
      {"0\r\n", ReadFailure::TrailerTooLarge},
      {"0;" + std::string(100, 'e'), ReadFailure::ChunkLineTooLong},
      {"\r\n10;" + std::string(100, 'e'), ReadFailure::ChunkLineTooLong},
      {"10\r\n", ReadFailure::ChunkLineTooLong},
      {"", ReadFailure::ChunkLineTooLong},
  };
  for (const auto& tc : cases) {
    // Cuts the strings of over 100 characters down for the trace; on the empty one `substr` from 0
    // is still valid.
    SCOPED_TRACE(tc.pending.substr(0, 20));
    EXPECT_EQ(classify_overflow(tc.pending), tc.expected);
  }
}

// A new enumerator needs a row here, because the table does not grow with the enum.
TEST(FailureStatus, MapsEveryFailure) {
  struct Case {
    ReadFailure failure;
    std::optional<unsigned> status;
  } cases[] = {
      {ReadFailure::None, std::nullopt},      {ReadFailure::Closed, std::nullopt},
      {ReadFailure::Truncated, std::nullopt}, {ReadFailure::BodyTooLarge, std::nullopt},
      {ReadFailure::HeadTooLarge, 431},       {ReadFailure::TrailerTooLarge, 431},
      {ReadFailure::ChunkLineTooLong, 400},   {ReadFailure::Malformed, 400},
      {ReadFailure::Internal, 500},
  };
  for (const auto& tc : cases) {
    // A scoped enum has no stream output, so a mismatch prints its position in the declaration,
    // such as 6 for BodyTooLarge.
    EXPECT_EQ(failure_status(tc.failure), tc.status) << static_cast<int>(tc.failure);
  }
}

}  // namespace
}  // namespace zorv::http
