#pragma once
// Reading the listening address of the daemon from its textual form: "host:port", "[v6]:port",
// a bare "port", or a bare host (port 8092).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::embedderd {

inline constexpr std::uint16_t kDefaultPort = 8092;

struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultPort;
};

Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace zorv::embedderd
