/*
 * Drives the index handlers in process and checks their JSON answers, error codes and messages,
 * log lines and the files they leave behind. Each test body builds its own DocsEnv, and passes
 * handlers to env.ok where success is expected or to env.call where the result or error itself is
 * examined. Texts are embedded through a fake daemon whose script a test can swap and whose calls
 * it can count. Tests of refused or failed calls compare state from before and after, so a partial
 * change shows. Durability is tested by opening a second NamespaceManager on the same data
 * directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "embedder/api/docs_test_env.h"

namespace zorv::embedder::api {
namespace {

using docs_test::DocsEnv;
using docs_test::every_json_type;
using docs_test::positional;
using ::testing::ElementsAre;
using zorv::testing::FakeEmbedderd;
using zorv::testing::FakeReply;
using zorv::testing::FakeRequest;

// Null metadata leaves the member out instead of storing a null, so doc("b", "green pear") is just
// {"id":"b","text":"green pear"}.
Json doc(const std::string& id, const std::string& text, Json metadata = nullptr) {
  Json d{{"id", id}, {"text", text}};
  if (!metadata.is_null()) d["metadata"] = std::move(metadata);
  return d;
}

// One sequence on the default namespace in which each step relies on the last: the count goes from
// 2 after the add to 1 after the delete and 0 after the clear.
TEST(IndexMethods, AddGetCountDeleteClear) {
  DocsEnv env;
  // The two documents in braces become a JSON array, because neither is a pair that starts with a
  // string; the outer braces hold one such pair and become an object.
  auto added =
      env.ok(handle_index_add,
             {{"docs", {doc("a", "red apple", {{"book", "fruit"}}), doc("b", "green pear")}}});
  EXPECT_EQ(added, (Json{{"added", 2}, {"namespace", "default"}, {"quality", 1}, {"total", 2}}));
  EXPECT_EQ(env.ok(handle_index_get, {{"id", "a"}}),
            (Json{{"id", "a"}, {"namespace", "default"}, {"text", "red apple"}}));
  // Null params count as no parameters, so the namespace falls back to "default".
  EXPECT_EQ(env.ok(handle_index_count, nullptr),
            (Json{{"count", 2}, {"namespace", "default"}, {"quality", 1}}));

  // By position the id comes first and the namespace second; here the namespace is left out.
  EXPECT_EQ(env.ok(handle_index_delete, Json::array({"a"})),
            (Json{{"deleted", true}, {"id", "a"}, {"namespace", "default"}}));
  // An empty namespace means "default" too. Deleting an id that is already gone still succeeds and
  // only reports deleted as false.
  EXPECT_EQ(env.ok(handle_index_delete, Json::array({"a", ""})),
            (Json{{"deleted", false}, {"id", "a"}, {"namespace", "default"}}));
  // Looking up an absent id is a success with a null text, not an error.
  EXPECT_EQ(env.ok(handle_index_get, {{"id", "a"}})["text"], nullptr);
  // A deleted document leaves the index too.
  EXPECT_EQ(env.ok(handle_index_count, nullptr)["count"], 1);

  EXPECT_EQ(env.ok(handle_index_clear, Json::array({""})),
            (Json{{"cleared", true}, {"namespace", "default"}}));
  EXPECT_EQ(env.ok(handle_index_count, nullptr)["count"], 0);
  EXPECT_EQ(env.ok(handle_index_get, {{"id", "b"}})["text"], nullptr);

  // The four changing calls write two entries each, a start and a completion, which makes these
  // eight lines; the gets and counts between them write none. Start entries carry empty metadata,
  // and results appear only on completion.
  EXPECT_THAT(
      env.log_lines(),
      ElementsAre("add_docs started default: Add 2 docs {}",
                  "add_docs completed default: Added 2 docs (total: 2) {\"added\":2,\"total\":2}",
                  "delete_docs started default: Delete doc 'a' {}",
                  "delete_docs completed default: Doc 'a' deleted {\"deleted\":true,\"id\":\"a\"}",
                  "delete_docs started default: Delete doc 'a' {}",
                  "delete_docs completed default: Doc 'a' not found "
                  "{\"deleted\":false,\"id\":\"a\"}",
                  "clear_namespace started default: Clear all docs {}",
                  "clear_namespace completed default: Namespace cleared {}"));
}

TEST(IndexMethods, AddedDocumentsSurviveReopening) {
  DocsEnv env;
  // The namespace has to exist before the add, which would otherwise refuse it. Quality 2 differs
  // from the default namespace's 1, so the answer below shows that the quality comes from the
  // namespace.
  ASSERT_TRUE(env.state().namespaces().create("books", 2));
  // Positional form, documents first and namespace second. The list mixes both accepted shapes of
  // a document: an object, and an [id, text] pair.
  auto added = env.ok(
      handle_index_add,
      Json::array({Json::array({doc("x", "one two"), Json::array({"y", "three"})}), "books"}));
  EXPECT_EQ(added, (Json{{"added", 2}, {"namespace", "books"}, {"quality", 2}, {"total", 2}}));
  // A separate manager on the same directory has none of the first one's memory, so what it finds
  // must have reached the disk.
  auto reopened = storage::NamespaceManager::open(env.dir() / "data");
  ASSERT_TRUE(reopened);
  auto books = (*reopened)->find("books");
  ASSERT_NE(books, nullptr);
  EXPECT_EQ(books->count(), 2u);
}

TEST(IndexMethods, AddEdgeCases) {
  DocsEnv env;
  // Json::array is spelled out for a list of one, since braces around a single document can be
  // taken as that document itself instead of an array holding it.
  env.ok(handle_index_add, {{"docs", Json::array({doc("a", "first")})}});

  // Nothing to add: the current total, no daemon call.
  const auto embeds = env.daemon_calls("embed");
  EXPECT_EQ(env.ok(handle_index_add, {{"docs", Json::array()}}),
            (Json{{"added", 0}, {"namespace", "default"}, {"quality", 1}, {"total", 1}}));
  EXPECT_EQ(env.daemon_calls("embed"), embeds);
  // An empty add still completes its log entry, with a message of its own and no total in the
  // metadata.
  EXPECT_EQ(env.log_lines().back(), "add_docs completed default: No docs to add {\"added\":0}");

  // The same id twice: the later text and metadata win, the total grows by one.
  auto twice = env.ok(handle_index_add,
                      {{"docs", {doc("d", "old", {{"v", 1}}), doc("d", "new", {{"v", 2}})}}});
  // "added" counts the documents sent, while "total" counts distinct ids: two sent under "d", next
  // to the stored "a", give added 2 and total 2.
  EXPECT_EQ(twice["added"], 2);
  EXPECT_EQ(twice["total"], 2);
  EXPECT_EQ(env.ok(handle_index_get, {{"id", "d"}})["text"], "new");
  // The answer of index.get carries no metadata, so it is read from the index itself.
  auto meta = env.state().namespaces().find("default")->index().get_metadata("d");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (Json{{"v", 2}}));

  // An unknown namespace is refused before anything is embedded.
  auto missing =
      env.call(handle_index_add, {{"docs", Json::array({doc("z", "zz")})}, {"namespace", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, rpc_code::kNamespaceNotFound);
  // The add words this differently from the other methods, whose message ends in "with
  // namespace.create".
  EXPECT_EQ(missing.error().message, "Namespace not found: 'nope'. Create it first.");
  // The one call beyond the baseline belongs to the duplicate add above, so the refused add made
  // none.
  EXPECT_EQ(env.daemon_calls("embed"), embeds + 1);
}

TEST(IndexMethods, UnknownNamespaces) {
  DocsEnv env;
  const std::string not_found =
      "Namespace not found: 'nope'. Create it first with namespace.create";
  // Unlike the methods below, get treats an unknown namespace like an unknown id and answers with
  // a null text.
  EXPECT_EQ(env.ok(handle_index_get, Json::array({"a", "nope"}))["text"], nullptr);
  // These three take just a namespace and can share one loop. Of them only clear has written a
  // start entry by the time the namespace is refused, as the log check at the end shows.
  for (Handler h : {handle_index_count, handle_index_clear, handle_index_delete_db}) {
    auto r = env.call(h, {{"namespace", "nope"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc_code::kNamespaceNotFound);
    EXPECT_EQ(r.error().message, not_found);
  }
  // Delete is called outside the loop because it also needs an id.
  auto r = env.call(handle_index_delete, {{"id", "a"}, {"namespace", "nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, rpc_code::kNamespaceNotFound);
  EXPECT_EQ(r.error().message, not_found);
  // Clear and delete leave their start entries without completion.
  EXPECT_THAT(env.log_lines(), ElementsAre("clear_namespace started nope: Clear all docs {}",
                                           "delete_docs started nope: Delete doc 'a' {}"));
}

TEST(IndexMethods, DaemonFailuresChangeNothing) {
  struct Case {
    const char* name;
    // Answers the requests made to the fake daemon, so each case decides how embedding goes wrong.
    FakeEmbedderd::Script script;
    std::string message;
  } cases[] = {
      {"loading",
       [](const FakeRequest&) {
         return FakeReply{404, "loading"};
       },
       "embedderd is still loading models — please wait and retry"},
      {"short vectors",
       [](const FakeRequest& r) {
         // The health request still succeeds, so the failure can come only from the vectors: three
         // values where 384 are expected.
         if (r.target == "/health") return FakeReply{200, "{}"};
         return FakeReply{200, R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[)"
                               R"({"values":[1,2,3]}],"precision":"fp32"}})"};
       },
       "Vector dimension mismatch: expected 384, got 3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocsEnv env;
    // Stored while the daemon still answers properly, so that there is existing content a failed
    // add could damage.
    env.ok(handle_index_add, {{"docs", Json::array({doc("keep", "kept text")})}});
    const auto before = env.snapshot();
    // The script is swapped only after the first add and the snapshot; any earlier and the setup
    // itself would fail.
    env.daemon().set_script(c.script);
    auto r = env.call(handle_index_add, {{"docs", Json::array({doc("new", "new text")})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc_code::kFailed);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(env.snapshot(), before);
    // The failed add leaves its start entry without a completion. The snapshot above matched all
    // the same, so it does not cover the log.
    EXPECT_EQ(env.log_lines().back(), "add_docs started default: Add 1 docs {}");
  }
}

// A daemon answer that cannot be a vector of the level is never cached: the add fails as before,
// and the same add succeeds once the daemon answers correctly.
TEST(IndexMethods, BadDaemonAnswersAreNotCached) {
  struct Case {
    const char* name;
    std::string values;  // the one entry's "values"
    std::string message;
  } cases[] = {
      {"wrong length", "[1,2,3]", "Vector dimension mismatch: expected 384, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocsEnv env;
    // The case's values are spliced in as raw JSON text, which gives {"values":[1,2,3]} as the
    // only embedding in the reply.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[{"values":)" +
                             c.values + R"(}],"precision":"fp32"}})";
    // The script holds its own copy of the body, because env is declared first and so outlives the
    // local string.
    env.daemon().set_script([body](const FakeRequest& r) {
      if (r.target == "/health") return FakeReply{200, "{}"};
      return FakeReply{200, body};
    });
    // Both adds use the same params. The retry therefore asks for the same text, and a bad vector
    // left in the cache would be met again.
    const Json params = {{"docs", Json::array({doc("a", "some text")})}};
    auto failed = env.call(handle_index_add, params);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    // The cache stays at 0 entries after the refused answer and reaches 1 only after the good one.
    EXPECT_EQ(env.state().cache().count(), 0u);

    env.daemon().set_script(FakeEmbedderd::healthy());
    EXPECT_EQ(env.ok(handle_index_add, params)["total"], 1);
    EXPECT_EQ(env.state().cache().count(), 1u);
  }
}

TEST(IndexMethods, DeleteDbRemovesTheStoreFile) {
  DocsEnv env;
  ASSERT_TRUE(env.state().namespaces().create("gone", 1));
  env.ok(handle_index_add, {{"docs", Json::array({doc("a", "text")})}, {"namespace", "gone"}});
  // A store lives under the data directory by namespace and quality, here data/gone/q1/rag.tstore.
  const auto file = env.dir() / "data" / "gone" / "q1" / "rag.tstore";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(env.ok(handle_index_delete_db, Json::array({"gone"})),
            (Json{{"deleted", true}, {"namespace", "gone"}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The write-ahead file beside the store must go as well.
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  // The running process still knows the namespace, so count answers 0 where an unknown name would
  // be an error.
  EXPECT_EQ(env.ok(handle_index_count, {{"namespace", "gone"}})["count"], 0);
  EXPECT_TRUE(env.log_lines().size() == 2u);  // only index.add logs

  // Reads, deletes and clears of the removed store neither fail nor bring the file back, so a
  // restart does not find the namespace.
  EXPECT_EQ(env.ok(handle_index_get, {{"id", "a"}, {"namespace", "gone"}})["text"], nullptr);
  EXPECT_EQ(env.ok(handle_index_delete, {{"id", "a"}, {"namespace", "gone"}})["deleted"], false);
  env.ok(handle_index_clear, {{"namespace", "gone"}});
  // Checked after all three calls, as any one of them could have opened the store again and
  // recreated its file.
  EXPECT_FALSE(std::filesystem::exists(file));
  auto reopened = storage::NamespaceManager::open(env.dir() / "data");
  ASSERT_TRUE(reopened);
  EXPECT_FALSE((*reopened)->get_config("gone"));
}

TEST(IndexMethods, AddsAfterDeleteDbAreKeptAcrossARestart) {
  DocsEnv env;
  ASSERT_TRUE(env.state().namespaces().create("again", 1));
  env.ok(handle_index_add,
         {{"docs", Json::array({doc("old", "old text")})}, {"namespace", "again"}});
  env.ok(handle_index_delete_db, {{"namespace", "again"}});
  // This add has to create a new store file; keeping the document in memory alone would satisfy
  // the get below but not the reopened manager.
  env.ok(handle_index_add,
         {{"docs", Json::array({doc("new", "new text")})}, {"namespace", "again"}});
  EXPECT_EQ(env.ok(handle_index_get, {{"id", "new"}, {"namespace", "again"}})["text"], "new text");

  auto reopened = storage::NamespaceManager::open(env.dir() / "data");
  ASSERT_TRUE(reopened) << reopened.error().chain();
  std::vector<std::string> ids;
  auto again = (*reopened)->find("again");
  ASSERT_NE(again, nullptr);
  auto all = again->storage()->load_all();
  ASSERT_TRUE(all) << all.error().chain();
  // Joining id and text lets one comparison check both along with the number of documents; a
  // surviving "old=old text" would make it fail.
  for (const auto& d : *all) ids.push_back(d.id + "=" + d.text);
  EXPECT_EQ(ids, std::vector<std::string>{"new=new text"});
}

// Every parameter with every JSON type, by name and by position: the method's own error (and no
// change anywhere) or the default.
TEST(IndexMethods, EveryParameterWithEveryType) {
  struct Method {
    const char* name;
    Handler handler;
    // Listed in positional order, since the by-position variant is built from it.
    std::vector<std::string> names;
    Json valid;  // named params that succeed
  };
  const std::vector<Method> methods = {
      {"index.add",
       handle_index_add,
       {"docs", "namespace"},
       {{"docs", Json::array({doc("n", "new")})}}},
      {"index.get", handle_index_get, {"id", "namespace"}, {{"id", "a"}}},
      {"index.delete", handle_index_delete, {"id", "namespace"}, {{"id", "zz"}}},
      {"index.count", handle_index_count, {"namespace"}, Json::object()},
      {"index.clear", handle_index_clear, {"namespace"}, Json::object()},
      {"index.delete_db", handle_index_delete_db, {"namespace"}, Json::object()},
  };
  for (const auto& m : methods) {
    for (const auto& param : m.names) {
      for (const auto& value : every_json_type()) {
        for (bool by_name : {true, false}) {
          // A new environment for each combination: clear and delete_db succeed in some of them
          // and would otherwise empty the state the next one starts from.
          DocsEnv env;
          // Must exist, or the value "text" for the namespace parameter would be refused as
          // unknown.
          ASSERT_TRUE(env.state().namespaces().create("text", 1));
          env.ok(handle_index_add, {{"docs", Json::array({doc("a", "alpha")})}});
          Json named = m.valid;
          // Replaces the valid value or adds the optional one, so exactly one parameter departs
          // from a call that works.
          named[param] = value;
          // For index.get with 5 as the namespace, the named form {"id":"a","namespace":5} becomes
          // ["a",5].
          const Json params = by_name ? named : positional(named, m.names);
          SCOPED_TRACE(std::string(m.name) + " " + params.dump());
          const auto before = env.snapshot();
          auto r = env.call(m.handler, params);
          if (param == "namespace") {
            // Not a string or empty: "default"; the string "text" names the other namespace.
            const std::string ns = value == "text" ? "text" : "default";
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ((*r)["namespace"], ns);
            continue;
          }
          // Only id and docs get this far. Any string will do as an id, and an empty array is the
          // one docs value accepted here.
          const bool valid = (param == "id" && value.is_string()) ||
                             (param == "docs" && value.is_array() && value.empty());
          if (valid) {  // another id, or nothing to add
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(env.snapshot(), before);
            continue;
          }
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
          // Only the start of the message is compared, because the rest describes the offending
          // value and changes with its type.
          const std::string prefix = param == "docs" ? "Invalid docs: " : "Invalid id: ";
          EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
          EXPECT_EQ(env.snapshot(), before);
        }
      }
    }
  }
}

TEST(IndexMethods, ParameterMessages) {
  DocsEnv env;
  // A parameter left out is reported as null: get with [] yields "invalid type: null, expected a
  // string".
  struct Case {
    Handler handler;
    Json params;
    std::string message;
  } cases[] = {
      {handle_index_add, nullptr, "Invalid docs: invalid type: null, expected a sequence"},
      {handle_index_add,
       {{"docs", 5}},
       "Invalid docs: invalid type: integer `5`, expected a sequence"},
      {handle_index_add,
       {{"docs", Json::array({Json{{"id", "a"}}})}},
       "Invalid docs: missing field `text`"},
      {handle_index_add, "x", "params must be an array or object"},
      {handle_index_get, Json::array(), "Invalid id: invalid type: null, expected a string"},
      {handle_index_delete,
       {{"id", true}},
       "Invalid id: invalid type: boolean `true`, expected a string"},
      {handle_index_count, 3, "params must be an array or object"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.handler, c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Parameters are checked before the start entry is written, so none of the refused calls shows
  // in the log.
  EXPECT_TRUE(env.log_lines().empty());
}

}  // namespace
}  // namespace zorv::embedder::api
