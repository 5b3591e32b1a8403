#include "server/env.h"

#include <cstdlib>

#include "corelog/tracing.h"

namespace zorv::server {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

embedder::Config config_from_environment() {
  embedder::Config c;
  c.home = env("HOME");
  c.embedderd_url = env("ZORV_EMBEDDERD_URL");
  c.data_dir = env("EMBEDDER_DATA");
  c.socket_parent = env("ZORV_SOCKET_DIR");
  c.proc_socket = env("ZORV_PROC_SOCKET");
  c.log_filter = env("ZORV_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  c.no_color = no_color != nullptr && *no_color != '\0';
  return c;
}

Status init_tracing(const embedder::Config& config) {
  return corelog::init_tracing({config.log_filter, config.no_color, config.home});
}

void shutdown_tracing() {
  corelog::shutdown_tracing();
}

}  // namespace zorv::server
