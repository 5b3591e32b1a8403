#pragma once
// A parsed http or https URL, as the daemon client needs it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::embedder {

struct HttpUrl {
  std::string text;  // the URL as given
  bool https = false;
  std::string host;  // without brackets for IPv6 literals
  std::uint16_t port = 80;
  bool explicit_port = false;
  std::string target;  // path and query, at least "/"

  std::string port_text() const { return std::to_string(port); }
  std::string host_header() const;
};

// Accepts "http://host[:port][/path]" and "https://...". Userinfo and fragments are rejected.
Result<HttpUrl> parse_http_url(std::string_view url);

}  // namespace zorv::embedder
