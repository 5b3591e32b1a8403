// "where", "min_score", "max_per" and "diversity" on "search", "where" on "index.count" and
// "vectors.search", and "index.delete_where".

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "embedder/api/docs_test_env.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::ids_of;

// For tests about which documents are found, where the ranking between them does not matter.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Six papers: years, authors, tags, and one without metadata.
void add_papers(DocsEnv& env) {
  // The years differ in type on purpose: integers, a fraction, the string "2022", an explicit null
  // and no key at all. "Ada" and "ada" differ only in case, and p4 to p6 have no tags.
  const Json docs = Json::array({
      {{"id", "p1"},
       {"text", "retrieval with vectors"},
       {"metadata", {{"year", 2018}, {"author", {{"name", "Ada"}}}, {"tags", {"ir", "ml"}}}}},
      {{"id", "p2"},
       {"text", "retrieval with keywords"},
       {"metadata", {{"year", 2020}, {"author", {{"name", "Bob"}}}, {"tags", {"ir"}}}}},
      {{"id", "p3"},
       {"text", "retrieval of images"},
       {"metadata", {{"year", 2021.5}, {"author", {{"name", "ada"}}}, {"tags", {"cv"}}}}},
      {{"id", "p4"},
       {"text", "retrieval in practice"},
       {"metadata", {{"year", "2022"}, {"author", {{"name", "Cy"}}}}}},
      {{"id", "p5"}, {"text", "retrieval at scale"}, {"metadata", {{"year", nullptr}}}},
      {{"id", "p6"}, {"text", "retrieval without metadata"}},
  });
  env.ok(handle_index_add, {{"docs", docs}});
}

TEST(SearchWhere, FiltersEveryModeAndTheCount) {
  DocsEnv env;
  add_papers(env);
  // The expected ids are in sorted order, as the hits are sorted before the comparison. The cases
  // separate a null from a missing key: p5 has a null year, so it matches `null` and `$ne` 2020
  // and fails `$exists` false, while p6 without a year does the reverse. `$not` is wider than
  // `$ne`: it also returns documents that lack the key.
  struct Case {
    Json where;
    std::vector<std::string> ids;
  } cases[] = {
      {{{"year", {{"$gte", 2019}}}}, {"p2", "p3"}},  // "2022" is a string: no number compares
      {{{"year", {{"$gte", 2018}, {"$lt", 2021}}}}, {"p1", "p2"}},
      {{{"author.name", "Ada"}}, {"p1"}},  // case matters
      {{{"author.name", {{"$in", {"Ada", "ada"}}}}}, {"p1", "p3"}},
      {{{"tags", {{"$contains", "ir"}}}}, {"p1", "p2"}},
      {{{"year", nullptr}}, {"p5"}},
      {{{"year", {{"$exists", false}}}}, {"p6"}},
      {{{"$or", {{{"year", 2018}}, {{"year", "2022"}}}}}, {"p1", "p4"}},
      {{{"$not", {{"tags", {{"$exists", true}}}}}}, {"p4", "p5", "p6"}},
      {{{"year", {{"$ne", 2020}}}}, {"p1", "p3", "p4", "p5"}},  // missing keys never match $ne
  };
  // Every paper contains "retrieval" and the default top_k of 10 exceeds the six papers, so the
  // condition alone decides which ids come back, whichever index produced the candidates.
  for (const auto& c : cases) {
    for (const char* mode : {"dense", "keyword", "hybrid"}) {
      const auto result =
          env.ok(handle_search,
                 {{"query", "retrieval"}, {"mode", mode}, {"rerank", false}, {"where", c.where}});
      EXPECT_EQ(sorted(ids_of(result)), c.ids) << mode << " " << c.where.dump();
    }
    // The count must agree with the search, although it ranks nothing.
    EXPECT_EQ(env.ok(handle_index_count, {{"where", c.where}})["count"], c.ids.size())
        << c.where.dump();
  }
  // where and filters both apply; an empty where is no condition.
  EXPECT_EQ(ids_of(env.ok(handle_search, {{"query", "retrieval"},
                                          {"rerank", false},
                                          {"filters", {{"year", "2022"}}},
                                          {"where", {{"year", "2022"}}}})),
            std::vector<std::string>{"p4"});
  // Whole answers are compared, so an empty expression may not change scores or order either.
  EXPECT_EQ(
      env.ok(handle_search, {{"query", "retrieval"}, {"rerank", false}, {"where", Json::object()}}),
      env.ok(handle_search, {{"query", "retrieval"}, {"rerank", false}}));
  // The six include p6, which has no metadata to test.
  EXPECT_EQ(env.ok(handle_index_count, {{"where", Json::object()}})["count"], 6u);
}

TEST(SearchWhere, VectorsSearchTakesWhereAndMinScore) {
  DocsEnv env;
  add_papers(env);
  // Searching with p2's own stored vector makes p2 the first hit without the test having to know
  // any vector values.
  const Json vector = env.ok(handle_vectors_get, {{"id", "p2"}})["vector"];
  const auto all = env.ok(handle_vectors_search, {{"vector", vector}, {"top_k", 10}});
  ASSERT_EQ(all["hits"].size(), 6u);
  EXPECT_EQ(all["hits"][0]["id"], "p2");
  // `$gt` is strict, so p1 with 2018 drops out. The string year of p4, the null of p5 and the
  // missing key of p6 do not compare with a number.
  const auto newer =
      env.ok(handle_vectors_search, {{"vector", vector}, {"where", {{"year", {{"$gt", 2018}}}}}});
  EXPECT_EQ(sorted(ids_of(newer)), (std::vector<std::string>{"p2", "p3"}));
  // The threshold is exactly the second hit's score, which shows that the bound is inclusive: hits
  // one and two stay, and the lower ones go.
  const float second = all["hits"][1]["score"].get<float>();
  const auto close = env.ok(handle_vectors_search, {{"vector", vector}, {"min_score", second}});
  EXPECT_EQ(ids_of(close),
            (std::vector<std::string>{"p2", all["hits"][1]["id"].get<std::string>()}));
}

TEST(SearchShaping, MinScoreDropsAfterTheRankingAndAfterTheRerank) {
  DocsEnv env;
  const Json docs = Json::array({
      {{"id", "fr"}, {"text", "Paris is the capital of France"}},
      {{"id", "de"}, {"text", "Berlin is the capital of Germany"}},
      {{"id", "it"}, {"text", "Rome lies in Italy"}},
  });
  env.ok(handle_index_add, {{"docs", docs}});
  // Leaves "rerank" out, so the queries built from it are reranked unless they say otherwise.
  const Json query = {{"query", "capital of France"}, {"mode", "keyword"}};
  Json plain = query;
  plain["rerank"] = false;
  const auto ranked = env.ok(handle_search, plain);
  ASSERT_EQ(ids_of(ranked), (std::vector<std::string>{"fr", "de"}));
  // The best keyword score as the bound: "fr" equals it and stays, "de" lies below it and is
  // dropped.
  plain["min_score"] = ranked["hits"][0]["score"];
  EXPECT_EQ(ids_of(env.ok(handle_search, plain)), std::vector<std::string>{"fr"});
  // The reranker scores words in common: France 3, Germany 2 ("capital", "of").
  Json reranked = query;
  // min_score is applied after the rerank, so it is measured on the reranker's scale, not the
  // keyword one. 2.5 lies between the scores 3 and 2 and keeps only "fr".
  reranked["min_score"] = 2.5;
  const auto result = env.ok(handle_search, reranked);
  EXPECT_EQ(ids_of(result), std::vector<std::string>{"fr"});
  // Equal to the score of "de", which therefore stays. An integer is accepted as well as a
  // fraction.
  reranked["min_score"] = 2;
  EXPECT_EQ(ids_of(env.ok(handle_search, reranked)), (std::vector<std::string>{"fr", "de"}));
}

// 100 chunks of one file rank above 20 chunks of 20 other files: the first candidates hold too
// few files, so max_per must look deeper to fill top_k.
TEST(SearchShaping, MaxPerRefillsFromFurtherCandidates) {
  DocsEnv env;
  Json docs = Json::array();
  for (int i = 0; i < 100; ++i) {
    docs.push_back({{"id", "a" + std::to_string(100 + i)},
                    {"text", "alpha alpha alpha chunk " + std::to_string(i)},
                    {"metadata", {{"file", "a.txt"}}}});
  }
  for (int i = 0; i < 20; ++i) {
    docs.push_back({{"id", "b" + std::to_string(100 + i)},
                    {"text", "alpha and many other words that dilute it " + std::to_string(i)},
                    {"metadata", {{"file", "b" + std::to_string(i) + ".txt"}}}});
  }
  env.ok(handle_index_add, {{"docs", docs}});
  // In keyword mode the first pass asks for max(5, 4 * 5, 50) = 50 candidates, all from a.txt, and
  // the limit leaves 2 of them. That is fewer than top_k and the namespace holds 120 documents, so
  // handle_search retries with 4 * 50 = 200. Now all 120 are ranked, 2 + 20 pass the limit, and
  // the list is cut to 5.
  for (const char* mode : {"keyword", "hybrid"}) {
    const auto result = env.ok(handle_search, {{"query", "alpha"},
                                               {"mode", mode},
                                               {"rerank", false},
                                               {"top_k", 5},
                                               {"max_per", {{"key", "file"}, {"count", 2}}}});
    const auto ids = ids_of(result);
    ASSERT_EQ(ids.size(), 5u) << mode;
    // The first letter of an id tells the file group. The chunks of a.txt rank highest, so they
    // use their full allowance of 2 and no more.
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const auto& id) { return id[0] == 'a'; }), 2)
        << mode;
    std::vector<std::string> files;
    for (const auto& hit : result["hits"]) files.push_back(hit["metadata"]["file"]);
    // Sorting puts the two "a.txt" entries first. From the third on, every name must be different,
    // since each of the other files has a single chunk.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::adjacent_find(files.begin() + 2, files.end()), files.end()) << mode;
  }
}

// Two near-duplicate chunks lead the keyword ranking; diversity brings a different one up.
TEST(SearchShaping, DiversityPassesOverNearDuplicates) {
  DocsEnv env;
  // Only directions matter here: `first` and `twin` have a cosine of about 0.999, while `other` is
  // at a right angle to both.
  std::vector<float> first(384, 0.0f), twin(384, 0.0f), other(384, 0.0f);
  first[0] = 1.0f;
  twin[0] = 0.99f;
  twin[1] = 0.05f;
  other[2] = 1.0f;
  Json entries = Json::array({
      {{"id", "d1"}, {"vector", first}, {"text", "alpha alpha alpha beta"}},
      {{"id", "d2"}, {"vector", twin}, {"text", "alpha alpha alpha gamma"}},
      {{"id", "d3"}, {"vector", other}, {"text", "alpha alpha delta epsilon"}},
  });
  // Weaker candidates below them, each in a direction of its own.
  for (int i = 0; i < 6; ++i) {
    std::vector<float> filler(384, 0.0f);
    // Axes 10 to 15 are used by no other vector, so the fillers resemble neither the three leading
    // documents nor one another.
    filler[10 + i] = 1.0f;
    entries.push_back({{"id", "f" + std::to_string(i)},
                       {"vector", filler},
                       {"text", "alpha and a good many other words " + std::to_string(i)}});
  }
  // Added with explicit vectors instead of being embedded from their texts, so the test controls
  // similarity and word matches separately.
  env.ok(handle_vectors_add, {{"entries", entries}});
  // Keyword mode ranks by words alone, so the vectors matter only in the diversity step. That step
  // sees all nine documents, because diversity raises the candidate depth from 2 to 50.
  const Json base = {{"query", "alpha"}, {"mode", "keyword"}, {"rerank", false}, {"top_k", 2}};
  EXPECT_EQ(ids_of(env.ok(handle_search, base)), (std::vector<std::string>{"d1", "d2"}));
  Json diverse = base;
  // A lambda of 1 is the upper end of the range and gives similarity no weight, so the order stays
  // that of the ranking.
  diverse["diversity"] = 1;
  EXPECT_EQ(ids_of(env.ok(handle_search, diverse)), (std::vector<std::string>{"d1", "d2"}));
  // With equal weights d2 loses about half of its 0.999 similarity to d1, while d3 loses nothing
  // and overtakes it. d1 stays first, as nothing has been chosen before it.
  diverse["diversity"] = 0.5;
  EXPECT_EQ(ids_of(env.ok(handle_search, diverse)), (std::vector<std::string>{"d1", "d3"}));
}

TEST(SearchShaping, BadParametersAreRefusedBeforeAnythingHappens) {
  DocsEnv env;
  add_papers(env);
  // Taken after the papers are added. Together with the log length it shows that a refused call
  // neither changes stored data nor starts a logged operation.
  const auto before = env.snapshot();
  const auto logged = env.log_lines().size();
  // Each case names its handler, because the same expression reader serves several methods.
  // Positions in a `where` path count from zero, so `$or[1]` is the second branch. A max_per
  // without "count" and one with a count of 0 give the same message. A delete refuses a missing or
  // empty `where`, which a search or a count reads as no condition.
  struct Case {
    Handler handler;
    Json params;
    std::string message;
  } cases[] = {
      {handle_search,
       {{"query", "q"}, {"where", {{"$or", {{{"a", 1}}, {{"year", {{"$gt", true}}}}}}}}},
       "where.$or[1].year.$gt: expected a number or a string"},
      {handle_search,
       {{"query", "q"}, {"where", {{"k", {{"$regex", "x"}}}}}},
       R"(where.k.$regex: unknown operator "$regex")"},
      {handle_search, {{"query", "q"}, {"where", "year"}}, "where: expected an object"},
      {handle_search,
       {{"query", "q"}, {"min_score", "high"}},
       R"(Invalid min_score: expected a number, got string "high")"},
      {handle_search,
       {{"query", "q"}, {"max_per", {{"key", "file"}}}},
       R"(Invalid max_per: expected {"key": a metadata key, "count": an integer from 1}, got map)"},
      {handle_search,
       {{"query", "q"}, {"max_per", {{"key", "file"}, {"count", 0}}}},
       R"(Invalid max_per: expected {"key": a metadata key, "count": an integer from 1}, got map)"},
      {handle_search,
       {{"query", "q"}, {"diversity", 0}},
       "Invalid diversity: expected a number above 0 and at most 1, got integer `0`"},
      {handle_search,
       {{"query", "q"}, {"diversity", 1.5}},
       "Invalid diversity: expected a number above 0 and at most 1, got floating point `1.5`"},
      {handle_vectors_search,
       {{"vector", {1.0}}, {"where", {{"a", {{"$in", 3}}}}}},
       "where.a.$in: expected an array"},
      {handle_index_count,
       {{"where", {{"a", {{"$exists", 1}}}}}},
       "where.a.$exists: expected a boolean"},
      {handle_index_delete_where, Json::object(), "Invalid where: required"},
      {handle_index_delete_where,
       {{"where", Json::object()}},
       R"(Invalid where: expected a non-empty expression ("index.clear" deletes every document))"},
      {handle_index_delete_where,
       {{"where", {{"$and", Json::array()}}}},
       "where.$and: expected a non-empty array"},
  };
  for (const auto& c : cases) {
    // Goes through call rather than ok, since the error itself is what is examined.
    auto r = env.call(c.handler, c.params);
    // Ends the test on an unexpected success, before error() is read from a result that holds
    // none.
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().code, rpc_code::kInvalidParams) << c.params.dump();
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(env.log_lines().size(), logged);
  EXPECT_EQ(env.snapshot(), before);
}

TEST(DeleteWhere, RemovesTheMatchesFromEverySide) {
  DocsEnv env;
  add_papers(env);
  // p1 and p2 carry the tag "ir", so two documents go and four remain.
  const auto result =
      env.ok(handle_index_delete_where, {{"where", {{"tags", {{"$contains", "ir"}}}}}});
  EXPECT_EQ(result, (Json{{"deleted", 2}, {"namespace", "default"}}));
  EXPECT_EQ(env.ok(handle_index_count, Json::object())["count"], 4u);
  // Asking for a deleted id is not an error: the answer has a null text.
  EXPECT_TRUE(env.ok(handle_index_get, {{"id", "p1"}})["text"].is_null());
  // The keyword index and, in the next check, the vector index are searched separately, so an
  // entry left behind in either would show up. All four remaining papers fit in the default top_k.
  EXPECT_EQ(sorted(ids_of(env.ok(
                handle_search, {{"query", "retrieval"}, {"mode", "keyword"}, {"rerank", false}}))),
            (std::vector<std::string>{"p3", "p4", "p5", "p6"}));
  EXPECT_EQ(sorted(ids_of(env.ok(handle_search, {{"query", "retrieval"}, {"rerank", false}}))),
            (std::vector<std::string>{"p3", "p4", "p5", "p6"}));
  // Nothing matches any more: nothing to delete, and that is no error.
  EXPECT_EQ(
      env.ok(handle_index_delete_where, {{"where", {{"tags", {{"$contains", "ir"}}}}}})["deleted"],
      0);
  // Read after both deletions; the line sought belongs to the first, which removed two documents.
  const auto lines = env.log_lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.find("2 docs deleted") != std::string::npos;
                         }),
            lines.end());
  // An unknown namespace is -32004.
  auto missing =
      env.call(handle_index_delete_where, {{"namespace", "nope"}, {"where", {{"a", 1}}}});
  // The expression is valid, so the refusal can only concern the namespace.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, rpc_code::kNamespaceNotFound);
}

}  // namespace
}  // namespace zorv::embedder::api
