#pragma once
// Starts the real service binary against a fake embedding daemon on temporary HOME, data and
// socket directories.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_embedderd.h"
#include "support/server_process.h"
#include "support/unix_http_client.h"

namespace zorv::testing {

// The environment of a service on these directories that talks to the daemon at `daemon_url`.
inline std::map<std::string, std::optional<std::string>> service_env(
    const TempDir& home, const TempDir& data, const TempDir& sockets,
    const std::string& daemon_url) {
  return {
      {"HOME", home.str()},
      {"EMBEDDER_DATA", data.str()},
      {"ZORV_SOCKET_DIR", sockets.str()},
      {"ZORV_EMBEDDERD_URL", daemon_url},
      {"NO_COLOR", "1"},
      {"ZORV_LOG", "info"},
  };
}

// The directories of one service installation; services started on them, one after another,
// share all state.
struct Installation {
  TempDir home;
  TempDir data;
  TempDir sockets;

  std::string socket_path() const { return sockets.str() + "/zorv_embedder/rpc.sock"; }
  UnixHttpClient client() const { return UnixHttpClient(socket_path()); }

  // Starts the service on these directories with `extra` added to its environment, and waits
  // until it listens.
  std::unique_ptr<ServerProcess> start(
      const std::string& daemon_url,
      const std::map<std::string, std::optional<std::string>>& extra = {}) const {
    auto env = service_env(home, data, sockets, daemon_url);
    for (const auto& [k, v] : extra) env[k] = v;
    auto process = std::make_unique<ServerProcess>(bin_dir() + "/zorv_embedder_server", env);
    EXPECT_TRUE(process->wait_for_output("Listening on unix:", std::chrono::seconds(60)))
        << process->err();
    return process;
  }
};

struct ServiceOptions {
  std::map<std::string, std::optional<std::string>> env;  // overrides
  std::string workdir;
};

class RunningService {
 public:
  explicit RunningService(const std::string& daemon_url, ServiceOptions options = {})
      : socket_path_(sockets_.str() + "/zorv_embedder/rpc.sock") {
    auto env = service_env(home_, data_, sockets_, daemon_url);
    for (auto& [k, v] : options.env) env[k] = v;
    process_ =
        std::make_unique<ServerProcess>(bin_dir() + "/zorv_embedder_server", env, options.workdir);
  }

  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return process_->wait_for_output("Listening on unix:", timeout);
  }
  UnixHttpClient client() const { return UnixHttpClient(socket_path_); }
  ServerProcess& process() { return *process_; }
  const std::string& socket_path() const { return socket_path_; }
  const TempDir& home() const { return home_; }
  const TempDir& data() const { return data_; }
  const TempDir& sockets() const { return sockets_; }

 private:
  TempDir home_;
  TempDir data_;
  TempDir sockets_;
  std::string socket_path_;
  std::unique_ptr<ServerProcess> process_;
};

// A test suite that shares one service and one fake daemon across its tests. `Suite` is the
// derived suite, so that each suite has a service of its own. After every test the service must
// still answer "/health".
template <class Suite>
class OneServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new FakeEmbedderd();
    service_ = new RunningService(daemon_->url());
    ASSERT_TRUE(service_->wait_listening()) << service_->process().err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete daemon_;
    service_ = nullptr;
    daemon_ = nullptr;
  }
  void TearDown() override {
    auto res = service_->client().request("GET", "/health");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200u);
  }

  inline static FakeEmbedderd* daemon_ = nullptr;
  inline static RunningService* service_ = nullptr;
};

}  // namespace zorv::testing
