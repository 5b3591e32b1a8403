/*
 * Checks that the direct writer and Beast give the same bytes, by running each reply in a table
 * through both for several versions and keep-alive settings.
 */
#include "server/reply_bytes.h"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>

namespace zorv::server {
namespace {

// The reference side: the message is built by `to_beast_response` and printed by Beast, without
// passing through `reply_bytes`.
std::string beast_bytes(const HttpReply& reply, unsigned version, bool keep_alive) {
  std::ostringstream out;
  out << to_beast_response(reply, version, keep_alive);
  return out.str();
}

TEST(ReplyBytes, EqualWhatBeastWrites) {
  const std::string json = R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})";
  // Each entry gives status, content type, body, extra headers and the close flag. Empty content
  // types and bodies are included because the first drops a field while the second still sends a
  // Content-Length of 0.
  const std::vector<HttpReply> replies = {
      {200, "application/json", json, {}, false},
      {200, "application/json", "", {}, false},
      {200,
       "",
       "",
       {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}},
       false},
      {200, "image/svg+xml", std::string(100000, 's'), {}, false},
      {400, "text/plain; charset=utf-8", "Bad request: x", {}, true},
      {404, "", "", {}, false},
      {405, "", "", {{"allow", "POST"}}, false},
      {413,
       "text/plain; charset=utf-8",
       "Failed to buffer the request body: length limit exceeded",
       {},
       true},
      {415, "text/plain; charset=utf-8", "Expected request", {}, false},
      {422, "text/plain; charset=utf-8", "Failed to deserialize", {}, false},
      {431, "text/plain; charset=utf-8", "Request header fields too large", {}, true},
      {500, "text/plain; charset=utf-8", "Internal server error", {}, true},
      {299, "", "unknown status", {}, false},
      // Replies the writer hands to Beast: special statuses, fields set twice.
      {204, "", "", {}, false},
      {200, "application/json", "{}", {{"Content-Type", "text/plain"}}, false},
      {200, "", "", {{"x-a", "1"}, {"X-A", "2"}}, false},
      {200, "", "", {{"connection", "upgrade"}}, false},
  };
  for (const auto& reply : replies) {
    // 10 and 11 lie on either side of the keep-alive rule: the first names the connection when it
    // stays open, the second when it closes. 12 and 20 also check the two version digits, as in
    // "HTTP/2.0".
    for (unsigned version : {10u, 11u, 12u, 20u}) {
      for (bool keep_alive : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << reply.status << " " << reply.content_type << " v" << version << " keep "
                     << keep_alive << " close " << reply.close);
        EXPECT_EQ(reply_bytes(reply, version, keep_alive), beast_bytes(reply, version, keep_alive));
      }
    }
  }
}

}  // namespace
}  // namespace zorv::server
