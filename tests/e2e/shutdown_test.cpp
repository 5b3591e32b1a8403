// Orderly shutdown: a request in flight when SIGTERM arrives is answered, its writes are kept,
// and the process still ends with status 0 after removing its socket file.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Shutdown, RequestInFlightAtSigtermIsAnsweredAndKept) {
  // The daemon holds the first "embed" call until the test lets it go, so that "index.add" is
  // certainly in flight when the signal arrives.
  std::promise<void> embed_arrived;
  std::promise<void> release_embed;
  auto released = release_embed.get_future().share();
  bool first_embed = true;
  auto healthy = FakeEmbedderd::healthy();
  FakeEmbedderd daemon([&](const FakeRequest& request) {
    if (request.target == "/rpc" && first_embed) {
      first_embed = false;
      embed_arrived.set_value();
      released.wait();
    }
    return healthy(request);
  });

  TempDir home, data, sockets;
  const std::string socket_path = sockets.str() + "/zorv_embedder/rpc.sock";
  const auto env = service_env(home, data, sockets, daemon.url());
  auto service = std::make_unique<ServerProcess>(bin_dir() + "/zorv_embedder_server", env);
  ASSERT_TRUE(service->wait_for_output("Listening on unix:", 60s)) << service->err();

  // An idle keep-alive connection must not hold the shutdown up.
  UnixHttpClient idle(socket_path);
  ASSERT_TRUE(idle.request("GET", "/health"));

  Result<json> added = std::unexpected(Error("not called"));
  std::thread writer([&] {
    UnixHttpClient client(socket_path, 30s);
    added = client.rpc("index.add",
                       {{"docs", {{{"id", "in-flight"}, {"text", "written while stopping"}}}}});
  });
  const bool in_flight = embed_arrived.get_future().wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(in_flight);
  if (in_flight) {
    service->signal(SIGTERM);
    // The socket file goes as soon as the signal is handled, before the request finishes.
    EXPECT_TRUE(service->wait_for_output("Cleaning up socket: " + socket_path, 20s))
        << service->out();
    EXPECT_FALSE(std::filesystem::exists(socket_path));
  }
  release_embed.set_value();
  writer.join();

  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ((*added)["result"]["added"], 1) << added->dump();
  EXPECT_EQ(service->wait_exit(20s), 0);
  EXPECT_NE(service->out().find("Received SIGTERM, shutting down..."), std::string::npos);

  auto restarted = std::make_unique<ServerProcess>(bin_dir() + "/zorv_embedder_server", env);
  ASSERT_TRUE(restarted->wait_for_output("Listening on unix:", 60s)) << restarted->err();
  UnixHttpClient client(socket_path);
  auto got = client.rpc("index.get", {{"id", "in-flight"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["result"]["text"], "written while stopping") << got->dump();
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait_exit(20s), 0);
}

}  // namespace
}  // namespace zorv::testing
