/*
 * Drives the HTTP server through client connections and checks statuses, bodies and whether the
 * connection stays open afterwards. The tests set up their own server, so no state passes between
 * them. embed_body builds the JSON-RPC call that most requests carry, and chunked_embed wraps it
 * in chunked framing. Malformed input goes through raw, which takes the request bytes as written.
 */
#include "embedderd/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "embedderd/test_server.h"

namespace zorv::embedderd {
namespace {

using nlohmann::json;
using testing::TestClient;
using testing::TestServer;

// Built as a json value so that the texts are escaped correctly; a pair list with string keys
// becomes an object.
std::string embed_body(const std::vector<std::string>& texts, int quality = 1) {
  return json{{"id", 1},
              {"jsonrpc", "2.0"},
              {"method", "embed"},
              {"params", {{"quality", quality}, {"texts", texts}}}}
      .dump();
}

TEST(HttpServer, HealthAndEmbedOnOneKeptAliveConnection) {
  TestServer server;
  TestClient client(server.port());
  auto health = client.get("/health");
  EXPECT_EQ(health.status, 200U);
  EXPECT_EQ(json::parse(health.body),
            json::parse(R"({"dimensions":{"1":384,"2":384,"3":768,"4":768},)"
                        R"("model":"zorv-hashed-lexical-v1","model_id":"zorv-hashed-lexical-v1",)"
                        R"("status":"ok"})"));
  EXPECT_TRUE(health.keep_alive);

  for (int round = 0; round < 3; ++round) {
    auto response = client.post("/rpc", embed_body({"hello world", "second text"}));
    ASSERT_EQ(response.status, 200U);
    EXPECT_TRUE(response.keep_alive);
    EXPECT_EQ(json::parse(response.body)["result"]["embeddings"].size(), 2U);
  }
  // One connection after four requests shows that they shared it instead of reconnecting.
  EXPECT_EQ(server.server().connection_count(), 1U);
}

TEST(HttpServer, LargeBatchIsAnsweredInFull) {
  TestServer server;
  TestClient client(server.port());
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i)
    texts.push_back("batch text " + std::to_string(i) + " " + std::string(40, 'x'));
  auto response = client.post("/rpc", embed_body(texts, 1));
  ASSERT_EQ(response.status, 200U);
  json result = json::parse(response.body)["result"];
  ASSERT_EQ(result["embeddings"].size(), texts.size());
  EXPECT_EQ(result["embeddings"][4999]["values"].size(), 384U);
}

TEST(HttpServer, RoutesAndMethods) {
  TestServer server;
  TestClient client(server.port());
  EXPECT_EQ(client.get("/nothing").status, 404U);
  EXPECT_EQ(client.get("/rpc").status, 405U);
  EXPECT_EQ(client.post("/health", "{}").status, 405U);
  // The query string does not affect routing, and a body that is not JSON is a JSON-RPC parse
  // error (-32700) under HTTP status 200.
  auto answer = client.post("/rpc?x=1", "not json");
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(json::parse(answer.body)["error"]["code"], -32700);
}

TEST(HttpServer, BodyOverTheLimitIsRefusedAndTheConnectionClosed) {
  ServerOptions options;
  options.body_limit = 1024;
  TestServer server(options);
  TestClient client(server.port());
  auto response = client.post("/rpc", embed_body({std::string(4000, 'x')}));
  EXPECT_EQ(response.status, 413U);
  EXPECT_EQ(json::parse(response.body)["error"]["code"], -32600);
  EXPECT_TRUE(client.closed_by_server());

  // The server carries on with other connections.
  TestClient next(server.port());
  EXPECT_EQ(next.post("/rpc", embed_body({"small"})).status, 200U);
}

TEST(HttpServer, MalformedHttpIsAnsweredWith400) {
  TestServer server;
  TestClient client(server.port());
  auto response = client.raw("THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(response.status, 400U);
  EXPECT_TRUE(client.closed_by_server());
}

std::string chunked_embed(const std::string& chunk_ext, const std::string& trailer) {
  std::string body = embed_body({"chunked"});
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
         chunk_ext + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
}

TEST(HttpServer, OversizeTrailersAndChunkExtensionsAreRefusedAndTheConnectionClosed) {
  TestServer server;
  // The 70000 characters exceed 64 KiB (65536), while the JSON body stays small, so the body limit
  // plays no part in the refusal.
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"trailer field over 64 KiB", chunked_embed("", "X-T: " + std::string(70000, 'a') + "\r\n"),
       431},
      {"chunk extension over 64 KiB", chunked_embed(";x=" + std::string(70000, 'e'), ""), 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestClient client(server.port());
    EXPECT_EQ(client.raw(tc.request).status, tc.status);
    EXPECT_TRUE(client.closed_by_server());
  }
  // Small ones are fine, and the daemon goes on serving.
  TestClient client(server.port());
  auto response = client.raw(chunked_embed(";a=b", "X-T: small\r\n"));
  EXPECT_EQ(response.status, 200U);
  EXPECT_TRUE(response.keep_alive);
  // A further request on the same client shows that the extension and trailer were consumed and
  // did not leak into the next head.
  EXPECT_EQ(client.get("/health").status, 200U);
}

TEST(HttpServer, UncertainFramingIsRefusedAndNothingAfterItIsRead) {
  TestServer server;
  const std::string body = embed_body({"smuggled"});
  const std::string length = std::to_string(body.size());
  // Three heads whose body length is doubtful: chunked is not the last coding and a Content-Length
  // competes with it, identity gives no length, and chunked does not exist in HTTP/1.0.
  const std::string heads[] = {
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
          "\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /rpc HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    TestClient client(server.port());
    // The trailing GET would be answered as a second request if the server kept reading after the
    // refusal.
    auto response = client.raw(head + body + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.status, 400U);
    EXPECT_FALSE(response.keep_alive);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServer, ExpectContinueIsHonoured) {
  TestServer server;
  TestClient client(server.port());
  std::string body = embed_body({"continue please"});
  // The body is sent along with the head, so the 100 comes even to a client that did not wait for
  // it.
  auto response = client.raw(
      "POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // The interim answer comes first; the real one follows on the same connection.
  EXPECT_EQ(response.status, 100U);
}

TEST(HttpServer, ManyConnectionsAtOnce) {
  TestServer server;
  constexpr int kClients = 32;
  constexpr int kRounds = 10;
  std::vector<std::string> expected(kClients);
  std::vector<std::string> bodies(kClients);
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::string> texts;
    // Every fourth client sends a batch big enough to go to the work pool.
    int count = c % 4 == 0 ? 200 : 2;
    for (int i = 0; i < count; ++i) {
      texts.push_back("client " + std::to_string(c) + " text " + std::to_string(i));
    }
    bodies[c] = embed_body(texts, 1 + c % 4);
    // Computed directly by the dispatcher before the load starts. The texts contain the client
    // number, so an answer delivered to the wrong connection would differ.
    expected[c] = testing::call_rpc(server.dispatcher(), bodies[c]);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it; the references stay valid because the
    // threads are joined below.
    clients.emplace_back([&, c] {
      TestClient client(server.port());
      for (int round = 0; round < kRounds; ++round) {
        auto response = client.post("/rpc", bodies[c]);
        if (response.status != 200 || response.body != expected[c]) ++mismatches;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HttpServer, StopClosesIdleConnectionsAndRefusesNewOnes) {
  TestServer server;
  TestClient idle(server.port());
  ASSERT_EQ(idle.get("/health").status, 200U);
  server.server().stop();
  EXPECT_TRUE(idle.closed_by_server());
  // stop only posts the closing work, so the count reaches zero a little later; the deadline keeps
  // a failure from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.server().connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.server().connection_count(), 0U);
  bool refused = false;
  // The acceptor is closed on its strand, so early attempts may still connect. With 10 ms after a
  // successful one, the loop allows about a second for the refusal.
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    try {
      TestClient late(server.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const boost::system::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

TEST(HttpServer, StartFailsOnABadAddress) {
  boost::asio::io_context io;
  ServerOptions options;
  options.address = "not an address";
  // io is never run: the address is rejected before a socket is opened or a coroutine spawned.
  EXPECT_FALSE(HttpServer::start(io, options, testing::make_dispatcher()));
}

}  // namespace
}  // namespace zorv::embedderd
