// "index.list" pages through a namespace's stored documents, and "vectors.add" keeps the metadata
// an entry carries: together they carry a namespace to another one, vectors and all.

#include <gtest/gtest.h>

#include <map>

#include "embedder/api/docs_test_env.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsTest;

class IndexList : public DocsTest {
 protected:
  void SetUp() override {
    ok(handle_namespace_create, {{"name", "notes"}, {"quality", 2}});
    Json docs = Json::array();
    for (const char* id : {"b/2", "a/1", "b/1", "c", "a/2"}) {
      docs.push_back({{"id", id}, {"text", std::string("text of ") + id}});
    }
    docs[0]["metadata"] = {{"tag", "two"}};
    ok(handle_index_add, {{"namespace", "notes"}, {"docs", docs}});
  }

  // Every id that paging with `limit` (and `prefix`) walks through, page by page.
  std::vector<std::vector<std::string>> pages(std::size_t limit, const std::string& prefix = "") {
    std::vector<std::vector<std::string>> out;
    Json params = {{"namespace", "notes"}, {"limit", limit}, {"prefix", prefix}};
    for (;;) {
      Json page = ok(handle_index_list, params);
      std::vector<std::string> ids;
      for (const auto& doc : page["docs"]) ids.push_back(doc["id"]);
      out.push_back(ids);
      if (!page["next"].is_string()) break;
      params["after"] = page["next"];
    }
    return out;
  }
};

using Pages = std::vector<std::vector<std::string>>;

TEST_F(IndexList, PagesInIdOrderWithAndWithoutAPrefix) {
  EXPECT_EQ(pages(100), (Pages{{"a/1", "a/2", "b/1", "b/2", "c"}}));
  EXPECT_EQ(pages(2), (Pages{{"a/1", "a/2"}, {"b/1", "b/2"}, {"c"}}));
  EXPECT_EQ(pages(1, "b/"), (Pages{{"b/1"}, {"b/2"}, {}}));
  EXPECT_EQ(pages(10, "zz"), (Pages{{}}));
  // An "after" before the prefix starts at the prefix; one past it continues from there.
  Json from = ok(handle_index_list, {{"namespace", "notes"}, {"prefix", "b/"}, {"after", "a"}});
  EXPECT_EQ(from["docs"].size(), 2u);
  Json one = ok(handle_index_list, {{"namespace", "notes"}, {"after", "b/1"}, {"limit", 1}});
  EXPECT_EQ(one["docs"][0],
            Json({{"id", "b/2"}, {"metadata", {{"tag", "two"}}}, {"text", "text of b/2"}}));
  EXPECT_EQ(one["next"], "b/2");
}

TEST_F(IndexList, VectorsOnlyWhenAskedAndBadParametersRefused) {
  Json page = ok(handle_index_list, {{"namespace", "notes"}, {"limit", 1}, {"vectors", true}});
  ASSERT_EQ(page["docs"].size(), 1u);
  EXPECT_EQ(page["docs"][0]["vector"].size(), 384u);
  EXPECT_FALSE(ok(handle_index_list, {{"namespace", "notes"}})["docs"][0].contains("vector"));

  struct Case {
    Json params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{{"namespace", "nope"}}, -32004, "nope"},
      {{{"namespace", "notes"}, {"limit", 0}}, -32602, "Invalid limit"},
      {{{"namespace", "notes"}, {"limit", 1001}}, -32602, "Invalid limit"},
      {{{"namespace", "notes"}, {"limit", "5"}}, -32602, "Invalid limit"},
      {{{"namespace", "notes"}, {"prefix", 3}}, -32602, "Invalid prefix: expected a string"},
      {{{"namespace", "notes"}, {"after", false}}, -32602, "Invalid after: expected a string"},
      {{{"namespace", "notes"}, {"vectors", "yes"}}, -32602, "Invalid vectors: expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto answer = call(handle_index_list, c.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_NE(answer.error().message.find(c.message), std::string::npos) << answer.error().message;
  }
}

// What "index.list" gives with vectors, "vectors.add" takes back: the copy holds the same texts,
// metadata and vectors, and answers a search the same way.
TEST_F(IndexList, ACopyThroughVectorsAddKeepsEverything) {
  ok(handle_namespace_create, {{"name", "copy"}, {"quality", 2}});
  Json listed = ok(handle_index_list, {{"namespace", "notes"}, {"vectors", true}});
  Json entries = Json::array();
  for (const auto& doc : listed["docs"]) entries.push_back(doc);
  ok(handle_vectors_add, {{"namespace", "copy"}, {"entries", entries}});
  Json copied = ok(handle_index_list, {{"namespace", "copy"}, {"vectors", true}});
  EXPECT_EQ(copied["docs"], listed["docs"]);
  auto copy = state_->namespaces().find("copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->index().get_metadata("b/2"), Json({{"tag", "two"}}));
  const Json query = {{"query", "text of c"}, {"top_k", 3}};
  Json a = query, b = query;
  a["namespace"] = "notes";
  b["namespace"] = "copy";
  // Equal scores keep insertion order, which differs between the two: compare by id.
  const auto by_id = [&](const Json& params) {
    std::map<std::string, Json> out;
    const Json answer = ok(handle_search, params);
    for (const auto& hit : answer["hits"]) out[hit["id"]] = hit;
    return out;
  };
  a["top_k"] = b["top_k"] = 5;
  EXPECT_EQ(by_id(a), by_id(b));
  // Metadata that is not an object is ignored, as before.
  ok(handle_vectors_add,
     {{"namespace", "copy"},
      {"entries",
       {{{"id", "x"}, {"vector", Json(std::vector<float>(384, 0.1f))}, {"metadata", 5}}}}});
  EXPECT_FALSE(copy->index().get_metadata("x"));
}

}  // namespace
}  // namespace zorv::embedder::api
