/*
 * Implements a client that is permanently standalone: it opens no socket, discards log lines and
 * answers each query at once with an empty result.
 */
#include "embedder/proc_client.h"

namespace zorv::embedder {

struct ProcClient::Impl {
  ProcClientOptions options;
};

ProcClient::ProcClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcClient::~ProcClient() = default;

std::shared_ptr<ProcClient> ProcClient::standalone() {
  return std::shared_ptr<ProcClient>(new ProcClient(std::make_shared<Impl>()));
}

std::string ProcClient::socket_path(const std::optional<std::string>& proc_socket,
                                    const std::optional<std::string>& home) {
  // A given proc_socket is returned unchanged and home is ignored. Otherwise the path is built
  // under home, or under /tmp when home is absent too, giving
  // /tmp/zorv/var/sockets/zorv_proc/rpc.sock.
  if (proc_socket) return *proc_socket;
  return home.value_or("/tmp") + "/zorv/var/sockets/zorv_proc/rpc.sock";
}

bool ProcClient::connected() const {
  return false;
}

void ProcClient::log(std::string, std::string, std::vector<std::string>) {}

boost::asio::awaitable<std::vector<nlohmann::json>> ProcClient::list_jobs(std::string) {
  co_return std::vector<nlohmann::json>{};
}

boost::asio::awaitable<std::optional<proc_sdk::JobStatusOutput>> ProcClient::job_status(
    std::int64_t) {
  co_return std::nullopt;
}

boost::asio::awaitable<bool> ProcClient::cancel_job(std::int64_t) {
  co_return false;
}

std::size_t ProcClient::waiting_logs() const {
  return 0;
}

}  // namespace zorv::embedder
