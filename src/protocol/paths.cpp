/*
 * Works out socket and data paths from the given Config alone, without reading the environment or
 * touching the disk. An explicit setting wins over one derived from HOME. Only the service's
 * socket can fail to resolve; the other two paths have a last fallback.
 */
#include "protocol/paths.h"

#include <filesystem>

namespace zorv::protocol {

Result<std::string> socket_dir(const Config& config) {
  std::string parent;
  if (config.socket_parent) {
    parent = *config.socket_parent;
  } else if (config.home) {
    parent = *config.home + "/zorv/var/sockets";
  } else {
    return fail("HOME must be set");
  }
  // Joining through path adds a separator only where one is needed, so "/s/" gives
  // "/s/zorv_embedder" without a doubled slash.
  return (std::filesystem::path(parent) / "zorv_embedder").string();
}

Result<std::string> socket_path(const Config& config) {
  auto dir = socket_dir(config);
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/rpc.sock";
}

std::string data_dir(const Config& config) {
  if (config.data_dir) return *config.data_dir;
  if (config.home) return *config.home + "/zorv/var/embedder/data";
  return "./data";
}

std::string proc_socket_path(const Config& config) {
  if (config.proc_socket) return *config.proc_socket;
  return config.home.value_or("/tmp") + "/zorv/var/sockets/zorv_proc/rpc.sock";
}

}  // namespace zorv::protocol
