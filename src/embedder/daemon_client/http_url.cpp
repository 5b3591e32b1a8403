/*
 * Splits an http or https URL into host, port and request target, and rebuilds the Host header
 * value from those parts. Parsing runs left to right: the scheme sets the default port, the
 * authority is cut off at the first "/", "?" or "#", and then host, port and target are checked in
 * turn. The first violation ends it with an error that quotes the URL.
 */
#include "embedder/daemon_client/http_url.h"

#include <charconv>

namespace zorv::embedder {

std::string HttpUrl::host_header() const {
  // The host is stored without brackets, so a colon in it marks an IPv6 literal: "::1" with
  // explicit port 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // A port written in the URL is repeated even when it is the scheme's default.
  if (explicit_port) h += ":" + port_text();
  return h;
}

Result<HttpUrl> parse_http_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return fail("builder error for url (" + std::string(url) + "): " + std::string(why));
  };
  HttpUrl out;
  out.text = std::string(url);
  std::string_view rest;
  // Only the URL's side is lowered, so the prefix must be given in lower case. The cast matters
  // because tolower is undefined for negative char values.
  auto lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (lower_prefix("http://")) {
    rest = url.substr(7);
  } else if (lower_prefix("https://")) {
    rest = url.substr(8);
    out.https = true;
    out.port = 443;
  } else {
    return bad("URL scheme is not allowed");
  }
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  if (path.find('#') != std::string_view::npos) return bad("fragments are not allowed");
  // Only the authority is searched, so "@" in a path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return bad("credentials are not allowed");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("invalid IPv6 address");
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return bad("empty host");
  // Control characters and spaces are refused because the host is copied into a header value,
  // where a line break would end the header.
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return bad("invalid host");
  }
  // With no digits after the colon, or no colon, the scheme's default port stays.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so the end pointer catches "80x". The range test
    // must come before the narrowing, which would turn 65536 into 0.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535) {
      return bad("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(value);
    out.explicit_port = true;
  }
  out.target = path.empty() ? "/" : std::string(path);
  if (out.target.front() == '?') out.target = "/" + out.target;
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= ' ') return bad("invalid character in path");
  }
  return out;
}

}  // namespace zorv::embedder
