#pragma once
// An in-process application state for handler tests of the document methods: a temporary data
// directory, a scripted fake daemon, and a way to run a handler to completion.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embedder/api/methods.h"
#include "embedder/daemon_client/embedderd_client.h"
#include "embedder/state.h"
#include "embedder/storage/embedding_cache.h"
#include "embedder/storage/namespace_manager.h"
#include "support/fake_embedderd.h"
#include "support/run_coroutine.h"
#include "support/server_process.h"

namespace zorv::embedder::api::docs_test {

// Pooled daemon connections are bound to the context they were made on, so every test of the
// program shares this one.
inline boost::asio::io_context& io() {
  static boost::asio::io_context context;
  return context;
}

// Runs the task until it is done (it may wait for the blocking pool meanwhile).
template <class T>
T run(boost::asio::awaitable<T> task) {
  return testing::run_coroutine(io(), std::move(task));
}

class DocsEnv {
 public:
  explicit DocsEnv(
      zorv::testing::FakeEmbedderd::Script script = zorv::testing::FakeEmbedderd::healthy())
      : daemon_(std::move(script)) {
    auto namespaces = storage::NamespaceManager::open(dir_.path() / "data");
    EXPECT_TRUE(namespaces) << namespaces.error().chain();
    auto cache = storage::EmbeddingCache::open(dir_.path() / "data" / "embedding_cache.tstore");
    EXPECT_TRUE(cache) << cache.error().chain();
    AppStateOptions options;
    options.namespaces = *namespaces;
    options.cache = *cache;
    options.corpus_db_path = (dir_.path() / "data" / "corpus.tstore").string();
    state_ = std::make_unique<AppState>(std::move(options));
    auto client = EmbedderdClient::create(daemon_.url());
    EXPECT_TRUE(client) << client.error().chain();
    state_->with_embedderd_client(*client);
  }

  AppState& state() { return *state_; }
  zorv::testing::FakeEmbedderd& daemon() { return daemon_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  RpcResult call(Handler handler, const Json& params) { return run(handler(*state_, params)); }

  // Calls a handler that must succeed and returns its result.
  Json ok(Handler handler, const Json& params) {
    auto result = call(handler, params);
    EXPECT_TRUE(result) << params.dump() << ": " << result.error().message;
    return result ? *result : Json();
  }

  // Number of daemon requests whose JSON-RPC method is `method`.
  std::size_t daemon_calls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : daemon_.requests()) {
      auto body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("method", "") == method) ++n;
    }
    return n;
  }

  // The operation log, oldest first, as "<operation> <status> <namespace>: <message> <metadata>".
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& e : state_->oplog().since(0)) {
      out.push_back(std::string(wire_name(e.operation)) + " " + std::string(wire_name(e.status)) +
                    " " + e.ns + ": " + e.message + " " + e.metadata.dump());
    }
    return out;
  }

  // Every document of every namespace: name -> sorted (id, text) pairs from the store, and the
  // index counts; equal snapshots mean that nothing changed.
  std::string snapshot() {
    Json out = Json::object();
    for (const auto& info : state_->namespaces().list()) {
      Json docs = Json::array();
      auto collection = state_->namespaces().find(info.name);
      if (collection && collection->storage() != nullptr) {
        if (auto all = collection->storage()->load_all()) {
          for (const auto& d : *all) {
            docs.push_back({d.id, d.text, d.metadata ? *d.metadata : Json()});
          }
        }
      }
      out[info.name] = {{"count", info.doc_count}, {"docs", docs}};
    }
    return out.dump();
  }

 private:
  zorv::testing::TempDir dir_;
  zorv::testing::FakeEmbedderd daemon_;
  std::unique_ptr<AppState> state_;
};

// A fixture over one DocsEnv for test suites that add helpers of their own.
class DocsTest : public ::testing::Test {
 protected:
  RpcResult call(Handler handler, const Json& params) { return env_.call(handler, params); }
  Json ok(Handler handler, const Json& params) { return env_.ok(handler, params); }
  std::filesystem::path data_dir() const { return env_.dir() / "data"; }

  DocsEnv env_;
  AppState* const state_ = &env_.state();
};

// The ids of a search answer's hits, in order.
inline std::vector<std::string> ids_of(const Json& result) {
  std::vector<std::string> ids;
  for (const auto& hit : result["hits"]) ids.push_back(hit["id"].get<std::string>());
  return ids;
}

// The positional form of named params: the values in the order of `names`, nulls for the gaps.
inline Json positional(const Json& named, const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(named.contains(n) ? named.at(n) : Json());
  return out;
}

// Values of every JSON type, for tables of wrong-type parameters.
inline std::vector<Json> every_json_type() {
  return {Json(true),     Json(false),   Json(-1),
          Json(7),        Json(1.5),     Json("text"),
          Json(""),       Json::array(), Json::array({1, "a"}),
          Json::object(), Json{{"k", 1}}};
}

// What the general path answers a JSON-RPC body: parse, envelope, dispatch, response ("400" for
// a body that is not JSON, "422 ..." for one that is no request), for comparing the readers that
// take bodies without a JSON tree against it.
inline std::string general_answer(AppState& state, const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return "400";
  auto request = parse_request(std::move(parsed));
  if (!request) return "422 " + request.error();
  return serialize_response(request->id, run(dispatch(state, *request)));
}

}  // namespace zorv::embedder::api::docs_test
