/*
 * Drives the search and rerank handlers in process and checks their answers, their error texts and
 * the log entries they leave. Each test builds its own environment, usually fills it with a
 * 30-document corpus through the add handler, then calls a handler in one of two ways: one expects
 * success and yields the result, the other yields a value or an error. The daemon behind it is a
 * fake that records requests, so call counts taken before and after a step show whether it was
 * asked to embed or rerank.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedder/api/docs_test_env.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::every_json_type;
using docs_test::positional;
using zorv::testing::FakeReply;
using zorv::testing::FakeRequest;

// Null metadata leaves the key out entirely, so the handlers see a document without metadata
// rather than one with a null there.
Json doc(const std::string& id, const std::string& text, Json metadata = nullptr) {
  Json d{{"id", id}, {"text", text}};
  if (!metadata.is_null()) d["metadata"] = std::move(metadata);
  return d;
}

// 30 documents: "doc<i>" with the text "common word<i>" and metadata {"shelf": "even"|"odd"}.
void add_corpus(DocsEnv& env, const std::string& ns = "default") {
  Json docs = Json::array();
  for (int i = 0; i < 30; ++i) {
    docs.push_back(doc("doc" + std::to_string(i), "common word" + std::to_string(i),
                       {{"shelf", i % 2 == 0 ? "even" : "odd"}}));
  }
  env.ok(handle_index_add, {{"docs", docs}, {"namespace", ns}});
}

// The rerank request the daemon last received.
Json last_rerank_request(DocsEnv& env) {
  // Each match overwrites the one before, so the final request wins; with no rerank request the
  // result stays null.
  Json last;
  for (const auto& r : env.daemon().requests()) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is not an
    // object and is therefore skipped.
    auto body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("method", "") == "rerank") last = body;
  }
  return last;
}

TEST(SearchMethod, DefaultsRerankTwiceTopK) {
  DocsEnv env;
  add_corpus(env);
  auto result = env.ok(handle_search, {{"query", "common word7"}});
  EXPECT_EQ(result["namespace"], "default");
  EXPECT_EQ(result["quality"], 1);
  EXPECT_EQ(result["reranked"], true);
  ASSERT_EQ(result["hits"].size(), 10u);
  // The reranker saw 20 candidates and had no limit; its order and scores are the answer.
  auto request = last_rerank_request(env);
  // top_k defaults to 10 and twice that many candidates are fetched. The cut to 10 hits comes
  // after the reranker has ordered them, so a document that the index ranked 15th can still reach
  // the answer.
  EXPECT_EQ(request["params"]["docs"].size(), 20u);
  EXPECT_FALSE(request["params"].contains("top_k"));
  const auto& best = result["hits"][0];
  EXPECT_EQ(best["id"], "doc7");
  EXPECT_EQ(best["text"], "common word7");
  // The fake scores by how many query words the text contains: "common" and "word7" both occur in
  // doc7, while the other documents share only "common" and get 1.
  EXPECT_EQ(best["score"], 2);
  EXPECT_FALSE(best.contains("metadata"));  // the fake reranker answers none
  EXPECT_EQ(env.log_lines().back(),
            "search completed default: Search returned 10 hits "
            "{\"hits\":10,\"query\":\"common word7\",\"reranked\":true}");
}

TEST(SearchMethod, WithoutRerankingUsesIndexScoresAndFilters) {
  DocsEnv env;
  add_corpus(env);
  const auto reranks = env.daemon_calls("rerank");
  // Positional arguments follow the order query, top_k, namespace, rerank, filters. The filter
  // says "EVEN" while the stored value is "even", so the three hits show that filter values match
  // regardless of case.
  auto result =
      env.ok(handle_search, Json::array({"common word4", 3, "", false, Json{{"shelf", "EVEN"}}}));
  EXPECT_EQ(env.daemon_calls("rerank"), reranks);
  EXPECT_EQ(result["reranked"], false);
  ASSERT_EQ(result["hits"].size(), 3u);
  EXPECT_EQ(result["hits"][0]["id"], "doc4");
  for (const auto& hit : result["hits"]) {
    EXPECT_EQ(hit["metadata"], (Json{{"shelf", "even"}}));
    EXPECT_TRUE(hit["score"].is_number());
    EXPECT_TRUE(hit["text"].is_string());
  }
  // A filter with a non-string value means no filtering at all.
  auto unfiltered = env.ok(
      handle_search,
      {{"query", "common word5"}, {"rerank", false}, {"filters", {{"shelf", "even"}, {"n", 1}}}});
  // doc5 is on the odd shelf, so an active shelf filter would have removed it. Its first place
  // shows that the number in "n" disables the whole filter, not just its own entry.
  EXPECT_EQ(unfiltered["hits"][0]["id"], "doc5");
  EXPECT_EQ(unfiltered["hits"].size(), 10u);
}

TEST(SearchMethod, ARepeatedQueryIsAnsweredFromTheCache) {
  DocsEnv env;
  add_corpus(env);
  // Not a stored text, so not cached by the adds.
  const Json params{{"query", "common word9 again"}, {"rerank", false}, {"top_k", 5}};
  const auto embeds = env.daemon_calls("embed");
  auto first = env.ok(handle_search, params);
  EXPECT_EQ(env.daemon_calls("embed"), embeds + 1);
  auto again = env.ok(handle_search, params);
  // The second search finds the query's vector in the cache, so the count stays one above the
  // starting value.
  EXPECT_EQ(env.daemon_calls("embed"), embeds + 1);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again["hits"][0]["id"], "doc9");
  // A namespace of another quality embeds the same text anew.
  env.ok(handle_namespace_create, {{"name", "fine"}, {"quality", 2}});
  add_corpus(env, "fine");
  // Taken after the second corpus is added, because embedding its texts would otherwise be counted
  // against the search. The one further call shows that a cached vector belongs to a quality level
  // as well as to a text.
  const auto before_fine = env.daemon_calls("embed");
  auto fine = env.ok(handle_search, {{"query", "common word9 again"}, {"namespace", "fine"}});
  EXPECT_EQ(env.daemon_calls("embed"), before_fine + 1);
  EXPECT_EQ(fine["quality"], 2);
}

// A repeated search of a small namespace is answered from memory (the query's vector, the hits'
// texts); every write shows in the next answer all the same.
TEST(SearchMethod, RepeatedSearchesSeeEveryWrite) {
  DocsEnv env;
  add_corpus(env);
  // Reranking is off so that the hits keep their metadata, which a check below reads, and so that
  // the order comes from the index alone.
  const Json params{{"query", "common word9 again"}, {"rerank", false}, {"top_k", 3}};
  auto best = [&] { return env.ok(handle_search, params)["hits"][0]; };
  EXPECT_EQ(best()["text"], "common word9");
  // The first search fills the memory and the second is served from it; without this pair the
  // writes below would not prove that remembered answers give way to new data.
  EXPECT_EQ(best()["text"], "common word9");
  // Id and text stay the same and only the metadata differs, so the new shelf must show although
  // nothing about the text or its vector has changed.
  env.ok(handle_index_add,
         {{"docs", Json::array({doc("doc9", "common word9", {{"shelf", "moved"}})})}});
  EXPECT_EQ(best()["metadata"], (Json{{"shelf", "moved"}}));
  // The same vector with another text: only the store knows the text changed.
  env.ok(
      handle_vectors_add,
      {{"entries", Json::array({{{"id", "doc9"},
                                 {"vector", env.ok(handle_vectors_get, {{"id", "doc9"}})["vector"]},
                                 {"text", "rewritten"}}})}});
  EXPECT_EQ(best()["id"], "doc9");
  EXPECT_EQ(best()["text"], "rewritten");
  env.ok(handle_index_delete, {{"id", "doc9"}});
  EXPECT_NE(best()["id"], "doc9");
  env.ok(handle_index_clear, Json::object());
  // A cleared namespace still exists, so the answer is a success with an empty array, unlike the
  // error for an unknown name.
  EXPECT_EQ(env.ok(handle_search, params)["hits"], Json::array());
}

TEST(SearchMethod, DeletedDocumentIsNotFound) {
  DocsEnv env;
  add_corpus(env);
  env.ok(handle_index_delete, {{"id", "doc3"}});
  // Both paths are tried because the hits come from the reranker in one and straight from the
  // index in the other. A top_k of 30 has room for the whole corpus, so 29 hits mean that exactly
  // one document is gone.
  for (bool rerank : {true, false}) {
    auto result =
        env.ok(handle_search, {{"query", "common word3"}, {"rerank", rerank}, {"top_k", 30}});
    EXPECT_EQ(result["hits"].size(), 29u);
    for (const auto& hit : result["hits"]) EXPECT_NE(hit["id"], "doc3");
  }
}

TEST(SearchMethod, Failures) {
  DocsEnv env;
  add_corpus(env);
  auto missing = env.call(handle_search, {{"query", "q"}, {"namespace", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, rpc_code::kNamespaceNotFound);
  EXPECT_EQ(missing.error().message,
            "Namespace not found: 'nope'. Create it first with namespace.create");
  // The started entry is written before the namespace is looked up, so a failed search leaves it
  // as the last line, with no completed entry after it.
  EXPECT_EQ(env.log_lines().back(), "search started nope: Search 'q' top_k=10 {}");

  // The query's vector is cached now; reranking fails.
  env.ok(handle_search, {{"query", "common"}, {"rerank", false}});
  // From here the daemon answers 404 whatever the method. "common" has a cached vector, so the
  // next search gets past embedding and fails at reranking; "never seen" has none and fails one
  // step earlier, which is why its message lacks the rerank prefix.
  env.daemon().set_script([](const FakeRequest&) { return FakeReply{404, "loading"}; });
  auto rerank_failed = env.call(handle_search, {{"query", "common"}});
  ASSERT_FALSE(rerank_failed);
  EXPECT_EQ(rerank_failed.error().code, rpc_code::kFailed);
  EXPECT_EQ(rerank_failed.error().message,
            "embedderd rerank failed: embedderd is still loading models — please wait and retry");
  auto embed_failed = env.call(handle_search, {{"query", "never seen"}});
  ASSERT_FALSE(embed_failed);
  EXPECT_EQ(embed_failed.error().message,
            "embedderd is still loading models — please wait and retry");
  EXPECT_EQ(env.log_lines().back(), "search started default: Search 'never seen' top_k=10 {}");
}

TEST(RerankMethod, RerankDocuments) {
  DocsEnv env;
  // A document may be an object or an [id, text] array, and one list may mix the two.
  const Json docs = Json::array(
      {doc("a", "blue sky", {{"m", 1}}), doc("b", "red sky red"), Json::array({"c", "green"})});
  // Scores count distinct query words: "red sky red" holds both and gets 2 although "red" occurs
  // twice, "blue sky" gets 1 and "green" 0. The answer is ordered by score, not by input position.
  auto all = env.ok(handle_rerank, {{"query", "red sky"}, {"docs", docs}});
  EXPECT_EQ(all,
            Json::parse(R"([{"id":"b","score":2},{"id":"a","score":1},{"id":"c","score":0}])"));
  EXPECT_FALSE(last_rerank_request(env)["params"]["docs"][0].contains("metadata"));
  auto top = env.ok(handle_rerank, Json::array({"red sky", docs, 1}));
  EXPECT_EQ(top.size(), 1u);
  // Here the caller's limit is passed on to the daemon, whereas search sends none and shortens the
  // list itself.
  EXPECT_EQ(last_rerank_request(env)["params"]["top_k"], 1);

  const auto reranks = env.daemon_calls("rerank");
  EXPECT_EQ(env.ok(handle_rerank, {{"query", "x"}, {"docs", Json::array()}}), Json::array());
  // An empty list is answered without asking the daemon, yet the call is still logged as
  // completed.
  EXPECT_EQ(env.daemon_calls("rerank"), reranks);
  EXPECT_EQ(env.log_lines().back(),
            "rerank completed default: Reranked 0 docs, returned 0 "
            "{\"doc_count\":0,\"query\":\"x\",\"returned\":0}");

  // The HTTP status is 200, so the failure shows only in the JSON-RPC error member of the body; it
  // must still become a failed call with the rerank prefix.
  env.daemon().set_script([](const FakeRequest&) {
    return FakeReply{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-5,"message":"boom"}})"};
  });
  auto failed = env.call(handle_rerank, {{"query", "x"}, {"docs", docs}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, rpc_code::kFailed);
  EXPECT_TRUE(failed.error().message.starts_with("embedderd rerank failed: "))
      << failed.error().message;
  EXPECT_EQ(env.log_lines().back(), "rerank started default: Rerank 3 docs for 'x' {}");
}

// Every parameter with every JSON type, by name and by position: the method's own error before any
// log entry or change, or the default.
TEST(SearchMethod, EveryParameterWithEveryType) {
  DocsEnv env;
  add_corpus(env);
  // A check below expects "text" to be accepted as a namespace, so it has to exist. Creating it
  // before the snapshot keeps it from counting as a change.
  ASSERT_TRUE(env.state().namespaces().create("text", 1));
  const std::vector<std::string> search_names = {"query", "top_k", "namespace", "rerank",
                                                 "filters"};
  const std::vector<std::string> rerank_names = {"query", "docs", "top_k"};
  const auto before = env.snapshot();
  for (const auto& value : every_json_type()) {
    for (bool by_name : {true, false}) {
      for (const auto& param : search_names) {
        Json named = {{"query", "common word1"}};
        // Replaces the valid query or adds a second parameter, so each call departs from a good
        // request in one place only.
        named[param] = value;
        const Json params = by_name ? named : positional(named, search_names);
        SCOPED_TRACE("search " + params.dump());
        const auto logged = env.log_lines().size();
        auto r = env.call(handle_search, params);
        if (param == "query" && !value.is_string()) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
          EXPECT_TRUE(r.error().message.starts_with("Invalid query: invalid type: "));
          EXPECT_EQ(env.log_lines().size(), logged);
          continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        const auto& result = *r;
        if (param == "top_k") {
          // Only 7 is taken as a limit; the other sample values fall back to 10 without an error.
          const std::size_t expected = value == 7 ? 7 : 10;
          EXPECT_EQ(result["hits"].size(), expected);
        } else if (param == "namespace") {
          EXPECT_EQ(result["namespace"], value == "text" ? "text" : "default");
        } else if (param == "rerank") {
          // Only a literal false turns reranking off; null, numbers and strings leave it on.
          EXPECT_EQ(result["reranked"], value != false);
        } else if (param == "filters") {
          EXPECT_EQ(result["hits"].size(), 10u);  // never a filter
        }
      }
      for (const auto& param : rerank_names) {
        Json named = {{"query", "word"}, {"docs", Json::array({doc("a", "word"), doc("b", "x")})}};
        named[param] = value;
        const Json params = by_name ? named : positional(named, rerank_names);
        SCOPED_TRACE("rerank " + params.dump());
        const auto logged = env.log_lines().size();
        auto r = env.call(handle_rerank, params);
        if (param == "query" && !value.is_string()) {
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().message.starts_with("Invalid query: invalid type: "));
          EXPECT_EQ(env.log_lines().size(), logged);
        } else if (param == "docs" && !(value.is_array() && value.empty())) {
          // An empty array is the one sample value accepted for docs; there is no silent default
          // as there is for top_k.
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
          EXPECT_TRUE(r.error().message.starts_with("Invalid docs: ")) << r.error().message;
          EXPECT_EQ(env.log_lines().size(), logged);
        } else if (param == "top_k") {
          ASSERT_TRUE(r) << r.error().message;
          EXPECT_EQ(r->size(), 2u);  // two documents, whatever the limit
        } else {
          ASSERT_TRUE(r) << r.error().message;
        }
      }
    }
  }
  EXPECT_EQ(env.snapshot(), before);
}

TEST(SearchMethod, ParameterMessages) {
  DocsEnv env;
  // A parameter that was not given is reported as null, which is why absent params and ["q"] both
  // yield "invalid type: null". A bare true is refused earlier, before a parameter is looked at.
  struct Case {
    Handler handler;
    Json params;
    std::string message;
  } cases[] = {
      {handle_search, nullptr, "Invalid query: invalid type: null, expected a string"},
      {handle_search,
       {{"query", 1.5}},
       "Invalid query: invalid type: floating point `1.5`, expected a string"},
      {handle_search, true, "params must be an array or object"},
      {handle_rerank, Json::array({"q"}), "Invalid docs: invalid type: null, expected a sequence"},
      {handle_rerank, Json::parse(R"(["q", [["a"]]])"),
       "Invalid docs: invalid length 1, expected struct Doc with 3 elements"},
      {handle_rerank, Json::array({Json::array()}),
       "Invalid query: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.handler, c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(env.log_lines().empty());
}

// Texts come back in the order asked, without the ids that have none; an unknown namespace has
// none at all.
TEST(DocTexts, MissingIdsAreSkippedAndOrderIsKept) {
  DocsEnv env;
  env.ok(handle_index_add, {{"docs", Json::array({doc("a", "text a"), doc("b", "text b")})}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(env.state().get_doc_texts("default", {"b", "missing", "a"}),
            (Pairs{{"b", "text b"}, {"a", "text a"}}));
  EXPECT_TRUE(env.state().get_doc_texts("nope", {"a"}).empty());
}

}  // namespace
}  // namespace zorv::embedder::api
