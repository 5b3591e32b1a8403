// Durability: a service killed with SIGKILL while clients write comes back with every write it
// acknowledged, searchable, and with every database file intact.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What one writer got acknowledged.
struct Acked {
  // A writer appends here only after the service has answered with a result, so a write whose
  // answer was lost in the kill may be stored without being listed.
  std::vector<std::pair<std::string, std::string>> docs;            // id, text ("default")
  std::vector<std::pair<std::string, std::vector<float>>> vectors;  // id, vector ("half")
  std::vector<std::pair<std::string, std::string>> keys;            // key, value ("default")
};

// Fills the vector from a xorshift generator and scales it to length 1, so the same seed gives the
// same vector each time. The + 1 matters for seed 0: an all-zero state would stay zero through
// every shift.
std::vector<float> unit_vector(std::size_t dims, std::uint64_t seed) {
  std::vector<float> v(dims);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  double norm = 0;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder 0 to 2000 maps to -1.0 to 1.0, for example 500 to -0.5. The signed cast must
    // come before the subtraction, or values under 1000 would wrap around.
    c = static_cast<float>(static_cast<std::int64_t>(x % 2001) - 1000) / 1000.0f;
    norm += static_cast<double>(c) * c;
  }
  for (auto& c : v) c = static_cast<float>(c / std::sqrt(norm));
  return v;
}

// False both when no answer arrived and when the answer carries an error instead of a result.
bool succeeded(const Result<json>& res) {
  return res && res->contains("result");
}

// Writes documents, vectors and keys in a loop until the service stops answering.
void write_until_failure(const std::string& socket, int writer, Acked& acked,
                         std::atomic<std::size_t>& count) {
  UnixHttpClient client(socket, 10s);
  for (int i = 0;; ++i) {
    const std::string tag = "w" + std::to_string(writer) + "n" + std::to_string(i);
    const std::string doc_id = "doc-" + tag;
    const std::string text = "alpha" + tag + " beta" + tag + " gamma" + tag;
    // The first failed call ends the writer, before anything is recorded for that call.
    if (!succeeded(client.rpc("index.add", {{"docs", {{{"id", doc_id}, {"text", text}}}}}))) return;
    acked.docs.emplace_back(doc_id, text);

    const std::string vec_id = "vec-" + tag;
    // The seeds of different writers stay apart for the first 100000 rounds: writer 2 in round 7
    // uses 200007.
    auto vector = unit_vector(384, static_cast<std::uint64_t>(writer) * 100000 + i);
    if (!succeeded(client.rpc("vectors.add",
                              {{"entries", {{{"id", vec_id}, {"vector", vector}, {"text", tag}}}},
                               {"namespace", "half"}}))) {
      return;
    }
    // The request holds its own copy of the numbers, so the vector can be moved away once the call
    // has returned.
    acked.vectors.emplace_back(vec_id, std::move(vector));

    const std::string key = "key-" + tag;
    if (!succeeded(client.rpc("kvs.set", {{"namespace", ""}, {"key", key}, {"value", text}}))) {
      return;
    }
    acked.keys.emplace_back(key, text);
    // Counts whole rounds only; a round cut short can leave entries in the lists that are missing
    // from this total.
    count += 3;
  }
}

// `PRAGMA integrity_check` of every database file under `dir`, through the sqlite3 shell.
void expect_databases_intact(const std::filesystem::path& dir) {
  // The skip leaves only this function, so the caller runs it last, after its own checks.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  std::size_t checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".tstore") continue;
    const std::string cmd =
        "sqlite3 -readonly '" + e.path().string() + "' 'PRAGMA integrity_check;'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    EXPECT_EQ(pclose(pipe), 0) << e.path();
    // SQLite prints the single line "ok" for an intact database and a list of problems otherwise,
    // hence the exact comparison.
    EXPECT_EQ(out, "ok\n") << e.path();
    ++checked;
  }
  EXPECT_GE(checked, 4u);  // two document stores, a key-value store and the embedding cache
}

TEST(DurabilityTest, AcknowledgedWritesSurviveSigkill) {
  FakeEmbedderd daemon(FakeEmbedderd::healthy());
  Installation inst;
  {
    auto service = inst.start(daemon.url());
    UnixHttpClient setup(inst.socket_path());
    auto created = setup.rpc("namespace.create", {{"name", "half"}, {"quality", 2}});
    ASSERT_TRUE(succeeded(created)) << (created ? created->dump() : created.error().message());

    constexpr int kWriters = 3;
    // Sized before the threads start, so the references handed to them stay valid; each writer
    // fills only its own element and needs no lock.
    std::vector<Acked> acked(kWriters);
    std::atomic<std::size_t> count{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back(write_until_failure, inst.socket_path(), w, std::ref(acked[w]),
                           std::ref(count));
    }
    // Kill in the middle of the traffic, once a fair amount has been acknowledged.
    for (int waited = 0; count < 600 && waited < 600; ++waited) std::this_thread::sleep_for(50ms);
    // Reached after 600 acknowledged writes, which is 200 full rounds, or after 600 waits of 50
    // ms, about 30 seconds.
    service->signal(SIGKILL);
    EXPECT_EQ(service->wait_exit(10s), -SIGKILL);
    // The writers stop by themselves once a call fails. Joining them before the restart keeps them
    // off the second service, which uses the same socket path, and lets the lists be read without
    // a lock.
    for (auto& t : writers) t.join();
    ASSERT_GT(count.load(), 0u);

    // A second service on the same directories: everything acknowledged is there.
    auto restarted = inst.start(daemon.url());
    UnixHttpClient c(inst.socket_path());
    std::size_t docs = 0, vectors = 0, keys = 0;
    for (const auto& a : acked) {
      for (const auto& [id, text] : a.docs) {
        auto got = c.rpc("index.get", {{"id", id}});
        ASSERT_TRUE(succeeded(got));
        EXPECT_EQ((*got)["result"]["text"], text) << id;
        // The document was sent as text only, so the search uses the fake embedding of that text
        // and expects the document as the nearest hit.
        auto found = c.rpc("vectors.search", {{"vector", fake_embedding(text, 384)}, {"top_k", 3}});
        ASSERT_TRUE(succeeded(found));
        EXPECT_EQ((*found)["result"]["hits"][0]["id"], id) << found->dump();
        ++docs;
      }
      for (const auto& [id, vector] : a.vectors) {
        auto found =
            c.rpc("vectors.search", {{"vector", vector}, {"top_k", 1}, {"namespace", "half"}});
        ASSERT_TRUE(succeeded(found));
        EXPECT_EQ((*found)["result"]["hits"][0]["id"], id) << found->dump();
        ++vectors;
      }
      for (const auto& [key, value] : a.keys) {
        auto got = c.rpc("kvs.get", {{"namespace", "default"}, {"key", key}});
        ASSERT_TRUE(succeeded(got));
        EXPECT_EQ((*got)["result"]["value"], value) << key;
        ++keys;
      }
    }
    EXPECT_GT(docs + vectors + keys, 0u);
    // The stores still take writes.
    EXPECT_TRUE(succeeded(c.rpc("kvs.set", {{"namespace", ""}, {"key", "after"}, {"value", "x"}})));
    EXPECT_TRUE(succeeded(
        c.rpc("vectors.add", {{"entries", {{{"id", "after"}, {"vector", unit_vector(384, 1)}}}},
                              {"namespace", "half"}})));
    EXPECT_EQ(restarted->err().find("Failed"), std::string::npos) << restarted->err();
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->wait_exit(30s), 0);
  }
  // Runs after the service has exited and the block has closed, so the shell reads files that no
  // service is still writing.
  expect_databases_intact(inst.data.path());
}

}  // namespace
}  // namespace zorv::testing
