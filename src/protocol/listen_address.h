#pragma once
// The listening address of the daemon: read from its textual form ("host:port", "[v6]:port", a
// bare "port", or a bare host with port 8092), written back, and turned into the URL to reach it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::protocol {

inline constexpr std::uint16_t kDefaultPort = 8092;

struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultPort;
};

Result<ListenAddress> parse_listen_address(std::string_view text);

// The address as a listen text that parse_listen_address reads back: "host:port", "[v6]:port".
std::string listen_text(const ListenAddress& address);

// The URL at which a daemon listening at `address` is reached: "http://host:port", with an IPv6
// host in brackets; an unspecified address (0.0.0.0, ::) is reached over loopback.
std::string daemon_url(const ListenAddress& address);

}  // namespace zorv::protocol
