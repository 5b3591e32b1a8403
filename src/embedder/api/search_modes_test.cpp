// "search" in keyword and hybrid mode, and the parameters that choose them.

#include <gtest/gtest.h>

#include "embedder/api/docs_test_env.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::ids_of;

// Four documents about capitals, two shelves.
void add_capitals(DocsEnv& env) {
  // "code" has no metadata, so a filter on "shelf" cannot select it. "capital" occurs in "fr" and
  // "de" only, one on each shelf.
  const Json docs = Json::array({
      {{"id", "fr"}, {"text", "Paris is the capital of France"}, {"metadata", {{"shelf", "a"}}}},
      {{"id", "de"}, {"text", "Berlin is the capital of Germany"}, {"metadata", {{"shelf", "b"}}}},
      {{"id", "it"}, {"text", "Rome lies on the Tiber in Italy"}, {"metadata", {{"shelf", "a"}}}},
      {{"id", "code"}, {"text", "error ERR_4711 in module zorv"}},
  });
  env.ok(handle_index_add, {{"docs", docs}});
}

TEST(SearchModes, KeywordFindsWordsWithoutTheDaemonAndHonoursFilters) {
  DocsEnv env;
  add_capitals(env);
  // Counted after the documents are added, so that embedding them does not enter the comparison
  // below.
  const auto embeds = env.daemon_calls("embed");
  // "rerank" has to be switched off by name: handle_search reranks when the parameter is absent.
  auto result =
      env.ok(handle_search,
             {{"query", "What is the capital of France?"}, {"mode", "keyword"}, {"rerank", false}});
  EXPECT_EQ(env.daemon_calls("embed"), embeds);  // no query vector needed
  // "fr" matches "capital" and "France", "de" only "capital". "it" shares just "the" with the
  // query, and that must not be enough to make it a hit.
  ASSERT_EQ(ids_of(result), (std::vector<std::string>{"fr", "de"}));
  const auto& best = result["hits"][0];
  EXPECT_EQ(best["text"], "Paris is the capital of France");
  EXPECT_EQ(best["metadata"], (Json{{"shelf", "a"}}));
  // Keyword mode records no vector score, which reaches the answer as null; the keyword score is
  // the hit's own score as long as no rerank replaces it.
  EXPECT_TRUE(best["scores"]["dense"].is_null());
  EXPECT_EQ(best["scores"]["keyword"], best["score"]);
  EXPECT_GT(best["score"].get<double>(), result["hits"][1]["score"].get<double>());

  // Identifiers match as they are written.
  EXPECT_EQ(ids_of(env.ok(handle_search,
                          {{"query", "ERR_4711"}, {"mode", "keyword"}, {"rerank", false}})),
            (std::vector<std::string>{"code"}));
  // Filters apply to the keyword side.
  EXPECT_EQ(ids_of(env.ok(handle_search, {{"query", "capital"},
                                          {"mode", "keyword"},
                                          {"rerank", false},
                                          {"filters", {{"shelf", "b"}}}})),
            (std::vector<std::string>{"de"}));
  // A query without an indexable word finds nothing, and that is not an error.
  EXPECT_TRUE(env.ok(handle_search, {{"query", "?! ..."}, {"mode", "keyword"}})["hits"].empty());
}

TEST(SearchModes, HybridFusesBothSidesAndAlphaChoosesBetweenThem) {
  DocsEnv env;
  add_capitals(env);
  // top_k equals the number of documents, so no list below is cut short and whole orders can be
  // compared.
  const Json base = {{"query", "capital of Germany"}, {"rerank", false}, {"top_k", 4}};
  auto with = [&](Json extra) {
    Json params = base;
    // Keys in `extra` are added to the base or replace its values, so each call differs from the
    // others only in what it names.
    params.update(extra);
    return env.ok(handle_search, params);
  };
  const auto dense = with(Json::object());
  const auto keyword = with({{"mode", "keyword"}});
  const auto hybrid = with({{"mode", "hybrid"}});
  // The keyword side's best is the fused best at the default weight.
  EXPECT_EQ(ids_of(hybrid)[0], "de");
  for (const auto& hit : hybrid["hits"]) {
    ASSERT_TRUE(hit.contains("scores"));
    EXPECT_TRUE(hit["score"].get<double>() >= 0.0 && hit["score"].get<double>() <= 1.0);
  }
  // All vectors: the dense order; all keywords: the keyword order first.
  EXPECT_EQ(ids_of(with({{"mode", "hybrid"}, {"alpha", 1}})), ids_of(dense));
  // With alpha 0 the keyword hits must form the start of the list; documents that only the vector
  // side found may follow them.
  const auto keyword_first = ids_of(with({{"mode", "hybrid"}, {"alpha", 0}}));
  const auto keyword_ids = ids_of(keyword);
  // std::equal gets no end for the second range, so a shorter fused list would be read past its
  // end.
  ASSERT_GE(keyword_first.size(), keyword_ids.size());
  EXPECT_TRUE(std::equal(keyword_ids.begin(), keyword_ids.end(), keyword_first.begin()));
  // Dense answers have no "scores", whether the mode is named or not.
  EXPECT_FALSE(dense["hits"][0].contains("scores"));
  // Compares the whole answers, not just the ids: naming the default mode changes nothing.
  EXPECT_EQ(with({{"mode", "dense"}}), dense);
}

TEST(SearchModes, RerankingReordersTheFusedList) {
  DocsEnv env;
  add_capitals(env);
  // "rerank" is left out and so is on. Twice top_k, here 4 candidates, may go to the reranker, and
  // the answer is cut to 2 afterwards. The side scores are looked up by id, so they survive the
  // new order.
  auto result = env.ok(handle_search, {{"query", "capital"}, {"mode", "hybrid"}, {"top_k", 2}});
  EXPECT_EQ(result["reranked"], true);
  ASSERT_EQ(result["hits"].size(), 2u);
  EXPECT_TRUE(result["hits"][0].contains("scores"));
}

TEST(SearchModes, BadModeOrAlphaIsRefusedBeforeAnythingHappens) {
  DocsEnv env;
  add_capitals(env);
  // handle_search reads all its parameters before it logs the start of the operation, so a refused
  // call must leave this number unchanged.
  const auto logged = env.log_lines().size();
  struct Case {
    Json params;
    std::string message;
  } cases[] = {
      {{{"query", "q"}, {"mode", "fuzzy"}},
       R"(Invalid mode: expected one of "dense", "keyword", "hybrid", got string "fuzzy")"},
      {{{"query", "q"}, {"mode", 2}},
       R"(Invalid mode: expected one of "dense", "keyword", "hybrid", got integer `2`)"},
      {{{"query", "q"}, {"mode", "hybrid"}, {"alpha", 1.5}},
       "Invalid alpha: expected a number from 0 to 1, got floating point `1.5`"},
      {{{"query", "q"}, {"mode", "hybrid"}, {"alpha", "high"}},
       R"(Invalid alpha: expected a number from 0 to 1, got string "high")"},
  };
  // Messages are compared in full, because callers see them: they name the parameter, what it
  // accepts, and the type and value received.
  for (const auto& c : cases) {
    auto r = env.call(handle_search, c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(env.log_lines().size(), logged);
}

}  // namespace
}  // namespace zorv::embedder::api
