// The daemon's model changes under a running service and between two runs: the embedding cache
// never answers with the old model's vectors, not even for part of a batch, and a namespace filled
// by the old model says so in "namespace.stats", "namespace.list" and "search".

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json result_of(const Result<json>& answer) {
  EXPECT_TRUE(answer) << answer.error().chain();
  if (!answer) return json();
  EXPECT_TRUE(answer->contains("result")) << answer->dump();
  return answer->value("result", json());
}

// Each text's vector at quality 2 (floats, exact under negation).
std::vector<json> vectors_of(UnixHttpClient& c, const std::vector<std::string>& texts) {
  json result = result_of(c.rpc("embed", {{"texts", texts}, {"quality", 2}}));
  std::vector<json> out;
  for (const auto& e : result.value("embeddings", json::array())) out.push_back(e["values"]);
  EXPECT_EQ(out.size(), texts.size());
  return out;
}

json negated(const json& values) {
  json out = json::array();
  for (const auto& v : values) out.push_back(-v.get<double>());
  return out;
}

// Standard output and error of the service so far (its log goes to one of them).
std::string output(const ServerProcess& p) {
  return p.out() + p.err();
}

TEST(ModelSwitch, CacheNeverMixesModelsAndNamespacesSaySo) {
  Installation inst;
  FakeEmbedderd daemon(FakeEmbedderd::with_model("model-a"));
  auto service = inst.start(daemon.url());
  EXPECT_NE(output(*service).find("zorv_embedderd model: model-a"), std::string::npos)
      << output(*service);
  auto c = inst.client();

  result_of(c.rpc("namespace.create", {{"name", "notes"}, {"quality", 1}}));
  result_of(c.rpc("index.add", {{"namespace", "notes"},
                                {"docs",
                                 {{{"id", "d1"}, {"text", "the alpha document"}},
                                  {{"id", "d2"}, {"text", "the beta document"}}}}}));
  const auto a = vectors_of(c, {"cached", "other"});
  ASSERT_EQ(a.size(), 2u);
  ASSERT_NE(a[0], negated(a[0]));
  json stats = result_of(c.rpc("namespace.stats", {{"name", "notes"}}));
  EXPECT_FALSE(stats.contains("model_matches")) << stats.dump();
  EXPECT_FALSE(
      result_of(c.rpc("search", {{"namespace", "notes"}, {"query", "alpha"}})).contains("warning"));

  // The daemon comes back with other weights. A batch of one cached text and one new one: the
  // answer names the new model, so the cached vector is not used either.
  daemon.set_script(FakeEmbedderd::with_model("model-b", /*negated=*/true));
  const auto mixed = vectors_of(c, {"cached", "new text"});
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], negated(a[0])) << "a vector of the old model came back beside the new one's";
  EXPECT_EQ(vectors_of(c, {"other"}).at(0), negated(a[1])) << "the cache kept the old vectors";
  EXPECT_NE(output(*service).find("zorv_embedderd now runs model 'model-b' instead of 'model-a'"),
            std::string::npos)
      << output(*service);

  stats = result_of(c.rpc("namespace.stats", {{"name", "notes"}}));
  EXPECT_EQ(stats.value("model", ""), "model-a") << stats.dump();
  EXPECT_EQ(stats.value("model_matches", true), false) << stats.dump();
  json listed = result_of(c.rpc("namespace.list"));
  bool flagged = false;
  for (const auto& ns : listed["namespaces"]) {
    if (ns["name"] == "notes") flagged = ns.value("model_matches", true) == false;
    if (ns["name"] == "default") {
      EXPECT_FALSE(ns.contains("model")) << "an empty namespace";
    }
  }
  EXPECT_TRUE(flagged) << listed.dump();
  json searched = result_of(c.rpc("search", {{"namespace", "notes"}, {"query", "alpha"}}));
  EXPECT_NE(searched.value("warning", "").find("model-a"), std::string::npos) << searched.dump();
  EXPECT_FALSE(
      result_of(c.rpc("search", {{"namespace", "notes"}, {"query", "alpha"}, {"mode", "keyword"}}))
          .contains("warning"));

  // A namespace emptied and filled again holds the new model's vectors only.
  result_of(c.rpc("index.clear", {{"namespace", "notes"}}));
  result_of(
      c.rpc("index.add", {{"namespace", "notes"}, {"docs", {{{"id", "d3"}, {"text", "gamma"}}}}}));
  EXPECT_FALSE(result_of(c.rpc("namespace.stats", {{"name", "notes"}})).contains("model_matches"));

  // A restart with the first model again: the cache, filled by the second, is emptied at
  // start-up with a line naming both, and the refilled namespace is now the odd one.
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait_exit(30s), 0);
  daemon.set_script(FakeEmbedderd::with_model("model-a"));
  service = inst.start(daemon.url());
  const std::string err = output(*service);
  EXPECT_NE(err.find("Embedding cache held vectors of model 'model-b'; zorv_embedderd runs "
                     "'model-a'"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Namespace 'notes' holds vectors of model 'model-b'"), std::string::npos)
      << err;
  c = inst.client();
  EXPECT_EQ(vectors_of(c, {"other"}).at(0), a[1]);
  EXPECT_EQ(result_of(c.rpc("cache.stats")).value("count", -1), 1) << "only the new entry";
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(30s), 0);
}

// A daemon restarted with other weights while every text the service is asked for is cached:
// its periodic look at /health notices, and the cached vectors go.
TEST(ModelSwitch, NoticedWhileTheCacheAnswersEverything) {
  Installation inst;
  FakeEmbedderd daemon(FakeEmbedderd::with_model("model-a"));
  auto service = inst.start(daemon.url(), {{"ZORV_EMBEDDERD_CHECK_SECONDS", "1"}});
  auto c = inst.client();
  const auto a = vectors_of(c, {"cached"});
  ASSERT_EQ(a.size(), 1u);
  daemon.set_script(FakeEmbedderd::with_model("model-b", /*negated=*/true));
  ASSERT_TRUE(service->wait_for_output("now runs model 'model-b' instead of 'model-a'", 20s))
      << output(*service);
  ASSERT_TRUE(service->wait_for_output("removed 1 cached vectors", 20s)) << output(*service);
  EXPECT_EQ(vectors_of(c, {"cached"}).at(0), negated(a[0]));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(30s), 0);
}

}  // namespace
}  // namespace zorv::testing
