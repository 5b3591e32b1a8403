/*
 * Runs listen texts through the parser, then through both writers, with one table for each
 * direction and a list of texts that must fail.
 */
#include "protocol/listen_address.h"

#include <gtest/gtest.h>

namespace zorv::protocol {
namespace {

TEST(ParseListenAddress, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::string host;
    std::uint16_t port;
  };
  // Each row shows which part falls back to a default: "9000" keeps the host, "localhost" and
  // "::1" keep port 8092. Surrounding blanks are dropped, and port 0 is a valid value.
  const Case cases[] = {
      {"127.0.0.1:8092", "127.0.0.1", 8092},
      {" 0.0.0.0:80 ", "0.0.0.0", 80},
      {"9000", "127.0.0.1", 9000},
      {"localhost", "localhost", 8092},
      {"[::1]:7000", "::1", 7000},
      {"[::1]", "::1", 8092},
      {"::1", "::1", 8092},
      {"127.0.0.1:0", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(ParseListenAddress, RejectedForms) {
  for (std::string_view text : {"", "  ", "127.0.0.1:", "127.0.0.1:70000", "host:port", ":80",
                                "[::1", "[::1]x", "[]:80", "127.0.0.1:-1"}) {
    EXPECT_FALSE(parse_listen_address(text)) << text;
  }
}

TEST(ListenAddress, WrittenBackAndTurnedIntoTheDaemonUrl) {
  struct Case {
    std::string text, listen, url;
  } cases[] = {
      {"9000", "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"localhost", "localhost:8092", "http://localhost:8092"},
      {"0.0.0.0:81", "0.0.0.0:81", "http://127.0.0.1:81"},
      {"[::1]:82", "[::1]:82", "http://[::1]:82"},
      {"[::]", "[::]:8092", "http://[::1]:8092"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_listen_address(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(listen_text(*parsed), c.listen);
    EXPECT_EQ(daemon_url(*parsed), c.url);
    // The brackets are what make this hold for IPv6: host "::" written as ":::8092" would be read
    // back entirely as a host.
    EXPECT_EQ(parse_listen_address(listen_text(*parsed))->host, parsed->host);
  }
}

}  // namespace
}  // namespace zorv::protocol
