// The "vectors.*" methods on an in-process application state over a temporary data directory.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/json/describe.h"
#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "embedder/state.h"
#include "support/server_process.h"

namespace zorv::embedder::api {
namespace {

// Fixture for the vector methods. The tests work on two namespaces: "default", whose vectors have
// 384 values, and "wide", whose vectors have 768. They call the handlers through `ok` when a
// result is expected and through `call` when an error is, then look behind the reply at the index,
// the store and the operation log.
class VectorsTest : public docs_test::DocsTest {
 protected:
  // `state_` must exist before this runs, since it is used here without calling the base class's
  // SetUp. A failed assertion here keeps the test body from running without "wide".
  void SetUp() override { ASSERT_TRUE(state_->namespaces().create("wide", 3)); }

  // Gives direct access to the live collection, so a test can compare what a handler replied with
  // what the index and the store really hold. The name must be that of an existing namespace.
  storage::Collection& space(const std::string& name) {
    auto found = state_->namespaces().find(name);
    EXPECT_NE(found, nullptr);
    return *found;  // the namespace map keeps it alive
  }
};

// Deterministic test data: the same `dims` and `seed` give the same vector, so a search can repeat
// a stored vector exactly. The seed shifts the phase of a sine wave: seed 2 starts at sin(14.6),
// about 0.89. All values lie between -1 and 1.
std::vector<float> make_vector(std::size_t dims, float seed) {
  std::vector<float> v(dims);
  for (std::size_t i = 0; i < dims; ++i) v[i] = std::sin(seed * 7.3f + static_cast<float>(i));
  return v;
}

Json entry(const std::string& id, std::size_t dims, float seed) {
  return Json{{"id", id}, {"vector", make_vector(dims, seed)}, {"text", "text of " + id}};
}

TEST_F(VectorsTest, AddGetSearchDeleteRoundTrip) {
  Json entries = Json::array({entry("a", 384, 1), entry("b", 384, 2)});
  // Built by hand because `entry` always sets a text.
  entries.push_back(Json{{"id", "c"}, {"vector", make_vector(384, 3)}});  // no text
  EXPECT_EQ(ok(handle_vectors_add, Json{{"entries", entries}}),
            (Json{{"added", 3}, {"namespace", "default"}, {"total", 3}}));

  // Int8 storage: the values come back dequantized, within half a quantization step.
  const Json got = ok(handle_vectors_get, Json::array({"a"}));
  EXPECT_EQ(got["dimensions"], 384);
  EXPECT_EQ(got["id"], "a");
  EXPECT_EQ(got["text"], "text of a");
  const auto sent = make_vector(384, 1);
  ASSERT_EQ(got["vector"].size(), 384u);
  // The bound is absolute, about 0.0079. It also shows that vectors come back at their original
  // scale: this one has a length near 13.9, so scaled to unit length no value would exceed about
  // 0.072 and the comparison would fail.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_NEAR(got["vector"][i].get<double>(), sent[i], 1.0 / 127);
  }
  // A text left out on add reads back as an empty string, which keeps it apart from the null of an
  // unknown id below.
  EXPECT_EQ(ok(handle_vectors_get, Json{{"id", "c"}})["text"], "");
  // An unknown id is a successful call, not an error: the reply keeps its shape with null text and
  // vector, and still reports the namespace's dimensions.
  EXPECT_EQ(ok(handle_vectors_get, Json{{"id", "zz"}}), (Json{{"dimensions", 384},
                                                              {"id", "zz"},
                                                              {"namespace", "default"},
                                                              {"text", nullptr},
                                                              {"vector", nullptr}}));

  // The query equals the vector of "b", so "b" has to rank first. With three vectors stored,
  // `top_k` of 2 really cuts the list.
  const Json found = ok(handle_vectors_search, Json{{"vector", make_vector(384, 2)}, {"top_k", 2}});
  EXPECT_EQ(found["namespace"], "default");
  ASSERT_EQ(found["hits"].size(), 2u);
  EXPECT_EQ(found["hits"][0]["id"], "b");
  EXPECT_EQ(found["hits"][0]["text"], "text of b");
  EXPECT_TRUE(found["hits"][0]["score"].is_number());
  EXPECT_FALSE(found["hits"][0].contains("metadata"));

  // With a, b and c at positions 0, 1 and 2, this delete frees position 0, which the index fills
  // with its last vector, c, instead of shifting b down.
  EXPECT_EQ(ok(handle_vectors_delete, Json::array({"a"})),
            (Json{{"deleted", true}, {"id", "a"}, {"namespace", "default"}}));
  // Deleting again succeeds with `deleted` false, so callers may repeat a delete. This call also
  // uses named parameters where the one before used positional ones.
  EXPECT_EQ(ok(handle_vectors_delete, Json{{"id", "a"}})["deleted"], false);
  // The last vector took the freed position.
  EXPECT_EQ(space("default").index().position_of("c"), 0u);
  EXPECT_EQ(space("default").count(), 2u);

  // Nothing of the store depends on the in-memory index: a fresh open sees the same documents.
  auto stored = space("default").storage()->load_all();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  // The store lists b before c although c now sits at position 0 of the index, so load order must
  // not be taken for index position.
  EXPECT_EQ((*stored)[0].id, "b");
  EXPECT_EQ((*stored)[1].id, "c");
}

TEST_F(VectorsTest, OperationLogEntries) {
  ok(handle_vectors_add,
     Json{{"entries", Json::array({entry("a", 768, 1)})}, {"namespace", "wide"}});
  // No `top_k` is given, so the log entries below show the default of 10.
  ok(handle_vectors_search, Json{{"vector", make_vector(768, 1)}, {"namespace", "wide"}});
  // Leaves no trace in the log: the expected rows go straight from the search to the delete.
  ok(handle_vectors_get, Json{{"id", "a"}, {"namespace", "wide"}});
  // A delete that finds nothing is logged as Completed with `deleted` false, not as Failed.
  ok(handle_vectors_delete, Json{{"id", "nope"}, {"namespace", "wide"}});
  // An empty add still writes both its entries, but its completion carries only `added`, without a
  // total.
  ok(handle_vectors_add, Json{{"entries", Json::array()}, {"namespace", "wide"}});
  auto entries = state_->oplog().since(0);
  // One row per expected log entry, in the order written. Four logged calls with a start and an
  // end each make eight rows. Start entries carry an empty object as metadata, not null.
  struct Want {
    OperationType type;
    OperationStatus status;
    std::string message;
    Json metadata;
  } want[] = {
      {OperationType::VectorsAdd, OperationStatus::Started, "Add 1 vectors", Json::object()},
      {OperationType::VectorsAdd, OperationStatus::Completed, "Added 1 vectors (total: 1)",
       Json{{"added", 1}, {"total", 1}}},
      {OperationType::VectorsSearch, OperationStatus::Started, "Vector search top_k=10",
       Json::object()},
      {OperationType::VectorsSearch, OperationStatus::Completed, "Found 1 hits",
       Json{{"hits", 1}, {"top_k", 10}}},
      {OperationType::VectorsDelete, OperationStatus::Started, "Delete vector 'nope'",
       Json::object()},
      {OperationType::VectorsDelete, OperationStatus::Completed, "Vector 'nope' not found",
       Json{{"deleted", false}, {"id", "nope"}}},
      {OperationType::VectorsAdd, OperationStatus::Started, "Add 0 vectors", Json::object()},
      {OperationType::VectorsAdd, OperationStatus::Completed, "No vectors to add",
       Json{{"added", 0}}},
  };
  // Must stop the test on a mismatch, because the loop indexes `want` by the position in
  // `entries`.
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].operation, want[i].type);
    EXPECT_EQ(entries[i].status, want[i].status);
    EXPECT_EQ(entries[i].ns, "wide");
    EXPECT_EQ(entries[i].message, want[i].message);
    EXPECT_EQ(entries[i].metadata, want[i].metadata);
  }
}

TEST_F(VectorsTest, DimensionMismatchChangesNothingAndLogsFailure) {
  // The valid entry comes first on purpose: if entries were stored as they were checked, "ok"
  // would already be there when "long" fails. The counts of zero below show that the batch is all
  // or nothing.
  Json entries = Json::array({entry("ok", 384, 1), entry("long", 768, 2)});
  auto res = call(handle_vectors_add, Json{{"entries", entries}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
  EXPECT_EQ(res.error().message, "Vector dimension mismatch for 'long': expected 384, got 768");
  // Index and store are checked separately, since a change could reach one without the other.
  EXPECT_EQ(space("default").count(), 0u);
  EXPECT_EQ(space("default").storage()->load_all()->size(), 0u);
  auto log = state_->oplog().since(0);
  ASSERT_EQ(log.size(), 2u);
  // Entry 0 is the start of the add. A failed add therefore closes its start entry with Failed.
  EXPECT_EQ(log[1].status, OperationStatus::Failed);

  // Here the namespace wants 768 values and the query has 384. The message names no id, as a query
  // has none.
  res = call(handle_vectors_search, Json{{"vector", make_vector(384, 1)}, {"namespace", "wide"}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
  EXPECT_EQ(res.error().message, "Vector dimension mismatch: expected 768, got 384");
  // The count is still that of the failed add, so search checks the dimensions before it logs its
  // start.
  EXPECT_EQ(state_->oplog().size(), 2u);  // no search entry
}

TEST_F(VectorsTest, UnknownNamespace) {
  // The wording after the name differs between methods, so each message is compared in full. The
  // search passes an empty vector and still gets the namespace error, which shows that the lookup
  // comes before the dimension check.
  struct Case {
    Handler handler;
    Json params;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {handle_vectors_add, Json{{"entries", Json::array()}, {"namespace", "nope"}},
       rpc_code::kNamespaceNotFound, "Namespace not found: 'nope'. Create it first."},
      {handle_vectors_get, Json{{"id", "a"}, {"namespace", "nope"}}, rpc_code::kNamespaceNotFound,
       "Namespace not found: 'nope'"},
      {handle_vectors_search, Json{{"vector", Json::array()}, {"namespace", "nope"}},
       rpc_code::kNamespaceNotFound, "Namespace not found: 'nope'"},
      {handle_vectors_delete, Json{{"id", "a"}, {"namespace", "nope"}},
       rpc_code::kNamespaceNotFound,
       "Namespace not found: 'nope'. Create it first with namespace.create"},
  };
  for (const auto& c : cases) {
    auto res = call(c.handler, c.params);
    ASSERT_FALSE(res) << c.params.dump();
    EXPECT_EQ(res.error().code, c.code);
    EXPECT_EQ(res.error().message, c.message);
  }
  // Only the delete gets as far as its start entry.
  EXPECT_EQ(state_->oplog().size(), 1u);
}

TEST_F(VectorsTest, TopKDefaultsUnlessNonNegativeInteger) {
  Json entries = Json::array();
  // Twelve vectors are more than the default of 10, so the default, an explicit limit and
  // "everything stored" each give a different number of hits.
  for (int i = 0; i < 12; ++i) entries.push_back(entry("v" + std::to_string(i), 384, i));
  // Positional form: the outer array is the parameter list and `entries` is its first element.
  ok(handle_vectors_add, Json::array({entries}));
  // Values that are not non-negative integers fall back to 10 instead of failing, and that
  // includes 3.0, which is a float in JSON terms. Zero is a valid limit and returns no hits, while
  // 1000 is capped by the 12 vectors stored.
  struct Case {
    Json top_k;
    std::size_t hits;
  } cases[] = {{nullptr, 10},
               {-1, 10},
               {2.5, 10},
               {"3", 10},
               {Json::array(), 10},
               {Json::object(), 10},
               {true, 10},
               {3, 3},
               {0, 0},
               {1000, 12},
               {3.0, 10}};
  for (const auto& c : cases) {
    const Json found = ok(handle_vectors_search, Json::array({make_vector(384, 1), c.top_k}));
    EXPECT_EQ(found["hits"].size(), c.hits) << c.top_k.dump();
  }
}

TEST_F(VectorsTest, DeleteOfVectorOnlyInIndex) {
  ok(handle_vectors_add, Json{{"entries", Json::array({entry("a", 384, 1)})}});
  // Removed from the store only, through a second connection to its file.
  auto store = storage::Storage::open(space("default").storage()->path().parent_path(),
                                      protocol::VectorPrecision::Int8);
  ASSERT_TRUE(store) << store.error().chain();
  // From here the store has lost "a" while the in-memory index still holds it. The first delete
  // below must report true for the index copy alone, and the second false because neither side has
  // it any more.
  ASSERT_TRUE(store->remove("a"));
  EXPECT_EQ(ok(handle_vectors_delete, Json{{"id", "a"}})["deleted"], true);
  EXPECT_EQ(ok(handle_vectors_delete, Json{{"id", "a"}})["deleted"], false);
}

// Every parameter with every JSON type: the method's own error or default, and an unchanged store
// whenever the call fails.
TEST_F(VectorsTest, EveryParameterWithEveryJsonType) {
  // One stored vector makes changes visible in both directions: a refused call that stored
  // something or removed something would move the count away from 1.
  ok(handle_vectors_add, Json{{"entries", Json::array({entry("keep", 384, 1)})}});
  const Json kinds[] = {nullptr, true, 5, -5, 2.5, "s", Json::array(), Json::object()};
  const auto expect_unchanged = [&] {
    EXPECT_EQ(space("default").count(), 1u);
    EXPECT_EQ(space("default").storage()->load_all()->size(), 1u);
    EXPECT_EQ(space("wide").count(), 0u);
  };
  const auto describe = [](const Json& v) { return json::describe(v); };

  for (const Json& v : kinds) {
    SCOPED_TRACE(v.dump());
    // "entries": only an array is accepted (null counts as not given, which is no array either).
    if (!v.is_array()) {
      auto res = call(handle_vectors_add, Json{{"entries", v}});
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
      EXPECT_EQ(res.error().message,
                "Invalid entries: invalid type: " + describe(v) + ", expected a sequence");
      // An entry, its id, its vector and its text of the wrong type.
      std::vector<Json> bad_entries = {
          Json::array({v}),
          Json::array({Json{{"id", "x"}, {"vector", v}}}),
      };
      // A string is a valid id, so with "s" this entry would be accepted and stored.
      if (!v.is_string()) {
        bad_entries.push_back(Json::array({Json{{"id", v}, {"vector", make_vector(384, 1)}}}));
      }
      // Only the prefix is compared here, because the rest of the message depends on which part of
      // the entry is wrong.
      for (const auto& bad : bad_entries) {
        res = call(handle_vectors_add, Json{{"entries", bad}});
        ASSERT_FALSE(res) << bad.dump();
        EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
        EXPECT_TRUE(res.error().message.starts_with("Invalid entries: ")) << res.error().message;
      }
      if (!v.is_null() && !v.is_string()) {
        res = call(
            handle_vectors_add,
            Json{{"entries",
                  Json::array({Json{{"id", "x"}, {"vector", make_vector(384, 1)}, {"text", v}}})}});
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message,
                  "Invalid entries: invalid type: " + describe(v) + ", expected a string");
      }
    }
    // "id" of get and delete: only a string.
    if (!v.is_string()) {
      // The id is the first positional parameter of both methods. A null there is refused like any
      // other wrong type, not treated as an absent value.
      for (Handler h : {handle_vectors_get, handle_vectors_delete}) {
        auto res = call(h, Json::array({v}));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
        EXPECT_EQ(res.error().message,
                  "Invalid id: invalid type: " + describe(v) + ", expected a string");
      }
    }
    // "vector" of search: only a list of numbers.
    if (!v.is_array()) {
      auto res = call(handle_vectors_search, Json{{"vector", v}});
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message,
                "Invalid vector: invalid type: " + describe(v) + ", expected a sequence");
    }
    // Numbers are skipped because a list holding one has valid elements and would not give a type
    // error.
    if (!v.is_number()) {
      auto res = call(handle_vectors_search, Json{{"vector", Json::array({v})}});
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().message.starts_with("Invalid vector: invalid type: "));
    }
    // "namespace" of every method: anything but a non-empty string means "default".
    if (!v.is_string()) {
      // The namespace is the second positional parameter here and the third in search, after
      // `top_k`. Finding "keep" and a total of 1 below proves that "default" was used, since
      // "wide" is empty. Strings are skipped because they would name a namespace.
      EXPECT_EQ(ok(handle_vectors_get, Json::array({"keep", v}))["namespace"], "default");
      EXPECT_EQ(
          ok(handle_vectors_search, Json::array({make_vector(384, 1), 1, v}))["hits"][0]["id"],
          "keep");
      // The id is one that was never stored, so the call succeeds without touching "keep".
      EXPECT_EQ(ok(handle_vectors_delete, Json::array({"absent", v}))["namespace"], "default");
      EXPECT_EQ(ok(handle_vectors_add, Json::array({Json::array(), v}))["total"], 1);
    }
    // Runs once per kind, so a stray change is reported under the value that caused it.
    expect_unchanged();
  }
  // Numbers beyond the float range would become infinities: refused.
  auto res =
      call(handle_vectors_add,
           Json{{"entries", Json::array({Json{{"id", "x"}, {"vector", Json::array({1e39})}}})}});
  // The largest float is about 3.4e38, so 1e39 fits a double but not a float.
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, rpc_code::kInvalidParams);
  // Params that are neither an array nor an object.
  for (Handler h :
       {handle_vectors_add, handle_vectors_get, handle_vectors_search, handle_vectors_delete}) {
    // A bare string fails before any parameter is read, so all four methods give the same message,
    // with no parameter name in it.
    res = call(h, Json("x"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "params must be an array or object");
  }
  // Covers the calls made after the loop.
  expect_unchanged();
}

}  // namespace
}  // namespace zorv::embedder::api
