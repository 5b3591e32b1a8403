// "namespace.list", "namespace.stats", "namespace.create" and "namespace.delete" on an in-process
// state over a temporary data directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "support/fake_embedderd.h"
#include "support/server_process.h"

namespace zorv::embedder::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the namespace handlers through `call` and compares three views of each outcome: the JSON
// answer, the namespaces held by `state_`, and the operation log. The tests take a namespace
// through creation, filling, stats and deletion, then repeat the calls with refused or badly typed
// parameters. State is shared by all calls within one test, so log positions and expected
// namespace lists depend on the calls made before them. The "default" namespace is expected to be
// there from the start and to survive each refusal.
class NamespaceMethodsTest : public docs_test::DocsTest {
 protected:
  // Sorted so that tests can compare with a literal list whatever order `list()` returns.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& ns : state_->namespaces().list()) out.push_back(ns.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Puts `n` documents into the namespace.
  void add_docs(const std::string& ns, std::size_t n) {
    auto collection = state_->namespaces().find(ns);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_NE(collection, nullptr);
    std::vector<storage::RawVector> entries;
    for (std::size_t i = 0; i < n; ++i) {
      // Ids restart at "d0" on each call, so a second call for the same namespace would repeat
      // them instead of adding new ones. The vector length comes from the collection, which lets
      // the helper serve both 384 and 768 dimensions.
      const std::string id = "d" + std::to_string(i);
      entries.push_back({id, zorv::testing::fake_embedding(id, collection->dimensions()), {}});
    }
    auto added = collection->add_vectors(entries);
    ASSERT_TRUE(added) << added.error().chain();
  }
};

TEST_F(NamespaceMethodsTest, CreateClampsQualityAndIsIdempotent) {
  auto first = call(handle_namespace_create, Json{{"name", "docs"}, {"quality", 9}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (Json{{"created", true},
                          {"embed_dim", 768},
                          {"name", "docs"},
                          {"quality", 4},
                          {"quality_name", "Best"}}));
  // The directory carries the clamped level: a request for 9 ends up in "q4".
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "docs" / "q4"));

  // By position; the existing level stays.
  auto second = call(handle_namespace_create, Json::array({"docs", 2}));
  ASSERT_TRUE(second);
  // Creating an existing name is a success, with "created" telling the two outcomes apart.
  EXPECT_EQ((*second)["created"], false);
  EXPECT_EQ(state_->namespaces().get_config("docs")->quality, 4);

  auto entries = state_->oplog().query(LogFilter{});
  // Each create logs a start and a completion, so two calls give four entries: 3 and 2 belong to
  // the first call, 1 and 0 to the second.
  ASSERT_EQ(entries.size(), 4u);  // newest first
  EXPECT_EQ(entries[3].operation, OperationType::CreateNamespace);
  EXPECT_EQ(entries[3].status, OperationStatus::Started);
  // The start entry already says Q4, so clamping has to happen before the log is written.
  EXPECT_EQ(entries[3].message, "Create namespace 'docs' Q4");
  // The shared id is what ties a completion to its start.
  EXPECT_EQ(entries[2].id, entries[3].id);
  EXPECT_EQ(entries[2].status, OperationStatus::Completed);
  EXPECT_EQ(entries[2].ns, "docs");
  EXPECT_EQ(entries[2].message, "Namespace 'docs' created");
  EXPECT_EQ(entries[2].metadata, (Json{{"created", true}, {"name", "docs"}, {"quality", 4}}));
  // The start entry shows the level asked for, although the namespace stays at 4.
  EXPECT_EQ(entries[1].message, "Create namespace 'docs' Q2");
  EXPECT_EQ(entries[0].message, "Namespace 'docs' already exists");
}

TEST_F(NamespaceMethodsTest, CreateAndDeleteRefusals) {
  struct Case {
    Handler handler;
    Json params;
    std::int32_t code;
    std::string message;  // prefix
    // False for calls refused while their parameters are read, before any log entry; true for
    // those refused by the operation itself, after its start was logged.
    bool logs_start;
  } cases[] = {
      {handle_namespace_create, Json{{"name", ""}}, rpc_code::kInvalidParams,
       "Namespace name cannot be empty", false},
      {handle_namespace_create, Json{{"quality", 2}}, rpc_code::kInvalidParams,
       "Invalid name: invalid type: null, expected a string", false},
      {handle_namespace_create, Json{{"name", "a b"}}, rpc_code::kNamespaceCreateFailed,
       "Namespace name must be alphanumeric (with _ or -)", true},
      {handle_namespace_create, Json{{"name", "../x"}}, rpc_code::kNamespaceCreateFailed,
       "Namespace name must be alphanumeric (with _ or -)", true},
      {handle_namespace_create, Json{{"name", std::string(65, 'a')}},
       rpc_code::kNamespaceCreateFailed, "Namespace name cannot exceed 64 characters", true},
      {handle_namespace_create, Json("x"), rpc_code::kInvalidParams,
       "params must be an array or object", false},
      {handle_namespace_delete, Json{{"name", "default"}}, rpc_code::kNamespaceDeleteFailed,
       "Cannot delete default namespace", true},
      {handle_namespace_delete, Json::array({""}), rpc_code::kInvalidParams,
       "Namespace name cannot be empty", false},
      {handle_namespace_delete, nullptr, rpc_code::kInvalidParams,
       "Invalid name: invalid type: null, expected a string", false},
      {handle_namespace_delete, Json(5), rpc_code::kInvalidParams,
       "params must be an array or object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Taken anew for each case, because earlier refusals have left their start entries in the same
    // log.
    auto before = state_->oplog().size();
    auto res = call(c.handler, c.params);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, c.code);
    EXPECT_EQ(res.error().message, c.message);
    // A refused operation leaves at most its start entry behind.
    EXPECT_EQ(state_->oplog().size(), before + (c.logs_start ? 1 : 0));
    EXPECT_EQ(names(), std::vector<std::string>{"default"});
  }
  // Belongs to the "../x" case: the refused name must not have created a directory on disk.
  EXPECT_FALSE(std::filesystem::exists(env_.dir() / "x"));
}

TEST_F(NamespaceMethodsTest, DeleteReportsRemovedDocuments) {
  ASSERT_TRUE(call(handle_namespace_create, Json{{"name", "gone"}, {"quality", 3}}));
  add_docs("gone", 7);
  auto res = call(handle_namespace_delete, Json{{"name", "gone"}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(*res, (Json{{"deleted", true}, {"docs_removed", 7}, {"name", "gone"}}));
  // The whole namespace directory goes, not just its level subdirectory.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "gone"));
  auto entries = state_->oplog().query(LogFilter{});
  EXPECT_EQ(entries[1].message, "Delete namespace 'gone'");
  EXPECT_EQ(entries[1].operation, OperationType::DeleteNamespace);
  EXPECT_EQ(entries[0].message, "Namespace 'gone' deleted (7 docs removed)");
  EXPECT_EQ(entries[0].metadata, *res);

  // Deleting an absent name is not an error: "deleted" is false and the count is 0, while the log
  // message keeps its usual form.
  auto again = call(handle_namespace_delete, Json::array({"gone"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Json{{"deleted", false}, {"docs_removed", 0}, {"name", "gone"}}));
  EXPECT_EQ(state_->oplog().query(LogFilter{})[0].message,
            "Namespace 'gone' deleted (0 docs removed)");
}

TEST_F(NamespaceMethodsTest, StatsAndList) {
  ASSERT_TRUE(call(handle_namespace_create, Json{{"name", "b2"}, {"quality", 2}}));
  add_docs("b2", 3);

  auto stats = call(handle_namespace_stats, Json{{"name", "b2"}});
  ASSERT_TRUE(stats) << stats.error().message;
  // The expected size is read from disk, so the test doesn't depend on how large the storage
  // format makes three vectors.
  auto bytes = std::filesystem::file_size(data_dir() / "b2" / "q2" / "rag.tstore");
  // "storage_mb" is the unrounded quotient: 1572864 bytes would give 1.5. Dividing by a power of
  // two is exact here, so comparing doubles for equality works.
  EXPECT_EQ(*stats, (Json{{"doc_count", 3},
                          {"embed_dim", 384},
                          {"name", "b2"},
                          {"quality", 2},
                          {"quality_name", "Balanced"},
                          {"storage_bytes", bytes},
                          {"storage_mb", static_cast<double>(bytes) / 1048576.0}}));

  // An empty string is looked up as it stands and not found, whereas a name of another type falls
  // back to "default".
  auto missing = call(handle_namespace_stats, Json{{"name", ""}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, rpc_code::kNamespaceNotFound);
  EXPECT_EQ(missing.error().message,
            "Namespace not found: ''. Create it first with namespace.create");

  auto list = call(handle_namespace_list, Json(42));  // params are not read
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["namespaces"].size(), 2u);
  for (const auto& entry : (*list)["namespaces"]) {
    // Entries are told apart by name, so the test doesn't rely on their order.
    const std::string name = entry["name"];
    bool is_b2 = name == "b2";
    EXPECT_EQ(entry["doc_count"], is_b2 ? 3 : 0) << name;
    EXPECT_EQ(entry["quality"], is_b2 ? 2 : 1);
    EXPECT_EQ(entry["quality_name"], is_b2 ? "Balanced" : "Fast");
    EXPECT_EQ(entry["embed_dim"], 384);
    // Holds for the empty "default" too: its size must be a floating-point number above zero.
    EXPECT_TRUE(entry["storage_mb"].is_number_float());
    EXPECT_GT(entry["storage_mb"].get<double>(), 0.0);
  }
}

// Every parameter with every JSON type: the method's own error or default, never a changed store.
TEST_F(NamespaceMethodsTest, WrongParameterTypes) {
  // 7 is wrong as a name but usable as a quality, hence its special case below.
  const Json wrong[] = {nullptr, true, 7, -1, 2.5, Json::array(), Json::object()};
  for (const auto& v : wrong) {
    SCOPED_TRACE(v.dump());
    // `type_name()` is "number" for 7, -1 and 2.5 alike, giving "Invalid name: invalid type:
    // number, expected a string".
    std::string type_message =
        std::string("Invalid name: invalid type: ") + v.type_name() + ", expected a string";
    for (Handler h : {handle_namespace_create, handle_namespace_delete}) {
      for (const Json& params : {Json{{"name", v}}, Json::array({v})}) {
        auto res = call(h, params);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
        EXPECT_EQ(res.error().message, type_message);
      }
    }
    // A wrong quality falls back to level 1.
    auto created = call(handle_namespace_create, Json::array({"q", v}));
    ASSERT_TRUE(created);
    // Only 7 ends above level 1, being clamped to 4; -1 and 2.5 give 1, as do the values that
    // aren't numbers.
    EXPECT_EQ((*created)["quality"], v == Json(7) ? 4 : 1);
    // Without this, the next round would find "q" existing with its old level, and the check of
    // `names()` would fail.
    ASSERT_TRUE(call(handle_namespace_delete, Json{{"name", "q"}}));
    // A name that is not a string reads as "default".
    auto stats = call(handle_namespace_stats, Json{{"name", v}});
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["name"], "default");
    EXPECT_EQ(names(), std::vector<std::string>{"default"});
  }
  // The fallback to "default" covers the name only; params that are a bare scalar are refused,
  // even the string "default".
  for (const Json& params : {Json(true), Json(1), Json("default")}) {
    auto res = call(handle_namespace_stats, params);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "params must be an array or object");
  }
}

}  // namespace
}  // namespace zorv::embedder::api
