/*
 * Converts between listen text and a host with a port. The parser trims blanks and then chooses by
 * shape: digits alone are a port, a leading bracket opens an IPv6 host, and otherwise the number
 * of colons decides. Whatever the text leaves out keeps the defaults of ListenAddress. Writing
 * puts brackets around a host that contains a colon, and the daemon URL is built from that same
 * text.
 */
#include "protocol/listen_address.h"

#include <charconv>

namespace zorv::protocol {
namespace {

// `whole` serves only the error message. Comparing `end` with the end of the text refuses trailing
// characters such as "80x", and a sign fails because the target is unsigned. 70000 fits in
// `value`, so the 65535 check must come before the narrowing cast. Port 0 is accepted.
Result<std::uint16_t> parse_port(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return fail("invalid port in listen address '" + std::string(whole) + "'");
  }
  return static_cast<std::uint16_t>(value);
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  auto last = text.find_last_not_of(" \t");
  if (first == std::string_view::npos) return fail("empty listen address");
  std::string_view t = text.substr(first, last - first + 1);

  ListenAddress out;
  // Has to come before the colon checks, where "9000" would be taken for a host name.
  if (all_digits(t)) {
    auto port = parse_port(t, text);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
    return out;
  }
  if (t.front() == '[') {
    auto close = t.find(']');
    // A bracket closing at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) {
      return fail("invalid listen address '" + std::string(text) + "'");
    }
    out.host = std::string(t.substr(1, close - 1));
    std::string_view rest = t.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return fail("invalid listen address '" + std::string(text) + "'");
    auto port = parse_port(rest.substr(1), text);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
    return out;
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(t);
    return out;
  }
  // The first and last colon differ, so there are at least two: in "::1" they sit at 0 and 1. The
  // port keeps its default, since a port after an IPv6 host can only be told apart with brackets.
  if (t.find(':') != colon) {
    // A bare IPv6 address without brackets.
    out.host = std::string(t);
    return out;
  }
  if (colon == 0) return fail("invalid listen address '" + std::string(text) + "'");
  out.host = std::string(t.substr(0, colon));
  auto port = parse_port(t.substr(colon + 1), text);
  if (!port) return std::unexpected(port.error());
  out.port = *port;
  return out;
}

std::string listen_text(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::string daemon_url(const ListenAddress& address) {
  ListenAddress reach = address;
  if (reach.host == "0.0.0.0") reach.host = "127.0.0.1";
  if (reach.host == "::") reach.host = "::1";
  return "http://" + listen_text(reach);
}

}  // namespace zorv::protocol
