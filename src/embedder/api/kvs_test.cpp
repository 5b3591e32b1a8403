// The "kvs.*" methods on an in-process application state over a temporary data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "embedder/api/docs_test_env.h"
#include "embedder/api/methods.h"
#include "embedder/state.h"
#include "support/server_process.h"

namespace zorv::embedder::api {
namespace {

// Adds a second namespace and two helpers to the shared fixture, so tests can look at the stored
// data and at the file behind it.
class KvsTest : public docs_test::DocsTest {
 protected:
  // Quality 2 sets this namespace apart from "default" at quality 1, also in the path of its store
  // file.
  void SetUp() override { ASSERT_TRUE(state_->namespaces().create("other", 2)); }

  // Every key with its value, as the methods see them.
  Json contents(const std::string& ns) {
    // Built from one list call and one get per key, because a listing alone would miss a changed
    // value. A store with one entry gives {"keep":"1"}.
    Json out = Json::object();
    const Json listed = ok(handle_kvs_list, Json{{"namespace", ns}});
    for (const auto& key : listed["keys"]) {
      out[key.get<std::string>()] =
          ok(handle_kvs_get, Json{{"namespace", ns}, {"key", key}})["value"];
    }
    return out;
  }
  // For "other" and 2 this is other/q2/kvs.tstore under the data directory.
  std::filesystem::path kvs_file(const std::string& ns, int quality) {
    return data_dir() / ns / ("q" + std::to_string(quality)) / "kvs.tstore";
  }
};

TEST_F(KvsTest, SetGetListDeleteClear) {
  // Creating the namespace has not created its key-value file; the first set below does that.
  EXPECT_FALSE(std::filesystem::exists(kvs_file("other", 2)));
  EXPECT_EQ(ok(handle_kvs_set, Json{{"namespace", "other"}, {"key", "a"}, {"value", "1"}}),
            (Json{{"message", "Value set"}, {"success", true}}));
  EXPECT_TRUE(std::filesystem::exists(kvs_file("other", 2)));
  // Only the namespace addressed gets a file; the default one stays without.
  EXPECT_FALSE(std::filesystem::exists(kvs_file("default", 1)));
  // The mix of keys serves the later checks: "ba" contains an "a" but does not start with it, "B"
  // shows how case sorts, and the empty string is a key in its own right.
  for (const char* key : {"ab", "B", "ba", ""}) {
    ok(handle_kvs_set, Json{{"namespace", "other"}, {"key", key}, {"value", "v"}});
  }
  ok(handle_kvs_set, Json{{"namespace", "other"}, {"key", "a"}, {"value", "2"}});  // replaces

  EXPECT_EQ(ok(handle_kvs_get, Json{{"namespace", "other"}, {"key", "a"}}),
            (Json{{"message", "Value retrieved"}, {"success", true}, {"value", "2"}}));
  EXPECT_EQ(ok(handle_kvs_get, Json{{"namespace", "other"}, {"key", ""}})["value"], "v");
  // An absent key is a normal answer with success false and no "value" member.
  EXPECT_EQ(ok(handle_kvs_get, Json{{"namespace", "other"}, {"key", "zz"}}),
            (Json{{"message", "Key not found"}, {"success", false}}));

  EXPECT_EQ(
      ok(handle_kvs_list, Json{{"namespace", "other"}, {"prefix", "a"}}),
      (Json{{"count", 2}, {"keys", {"a", "ab"}}, {"message", "Found 2 keys"}, {"success", true}}));
  // Keys come back in byte order: the empty key first, then "B" (0x42) ahead of "a" (0x61).
  EXPECT_EQ(ok(handle_kvs_list, Json{{"namespace", "other"}})["keys"],
            (Json{"", "B", "a", "ab", "ba"}));

  EXPECT_EQ(ok(handle_kvs_delete, Json{{"namespace", "other"}, {"key", "ab"}}),
            (Json{{"message", "Key deleted"}, {"success", true}}));
  // Deleting the same key again is reported through success false and not as an error.
  EXPECT_EQ(ok(handle_kvs_delete, Json{{"namespace", "other"}, {"key", "ab"}}),
            (Json{{"message", "Key not found"}, {"success", false}}));

  // Five keys were stored, as the second set of "a" only replaced its value; "ab" has been deleted
  // since, which leaves 4.
  EXPECT_EQ(ok(handle_kvs_clear, Json{{"namespace", "other"}}),
            (Json{{"count", 4}, {"message", "Cleared 4 entries"}, {"success", true}}));
  EXPECT_EQ(ok(handle_kvs_clear, Json{{"namespace", "other"}}),
            (Json{{"count", 0}, {"message", "Cleared 0 entries"}, {"success", true}}));
  EXPECT_EQ(
      ok(handle_kvs_list, Json{{"namespace", "other"}}),
      (Json{
          {"count", 0}, {"keys", Json::array()}, {"message", "Found 0 keys"}, {"success", true}}));
}

// Four committed changes give eight entries, a start and a completion for each. The get, the list
// and the refused set at the end add nothing.
TEST_F(KvsTest, OperationLogRecordsOnlyCommittedChanges) {
  // The empty namespace is logged under its resolved name, "default", which the loop below checks.
  ok(handle_kvs_set, Json{{"namespace", ""}, {"key", "k"}, {"value", "v"}});
  ok(handle_kvs_get, Json{{"namespace", ""}, {"key", "k"}});
  ok(handle_kvs_list, Json{{"namespace", ""}});
  ok(handle_kvs_delete, Json{{"namespace", ""}, {"key", "k"}});
  // The key is already gone, yet the call is logged again, this time with deleted false.
  ok(handle_kvs_delete, Json{{"namespace", ""}, {"key", "k"}});
  ok(handle_kvs_clear, Json{{"namespace", ""}});
  EXPECT_FALSE(call(handle_kvs_set, Json{{"namespace", "nope"}, {"key", "k"}, {"value", "v"}}));
  struct Want {
    OperationType type;
    OperationStatus status;
    std::string message;
    Json metadata;
  } want[] = {
      {OperationType::KvsSet, OperationStatus::Started, "Set KVS key 'k'", Json::object()},
      {OperationType::KvsSet, OperationStatus::Completed, "KVS key 'k' set successfully",
       Json{{"key", "k"}}},
      {OperationType::KvsDelete, OperationStatus::Started, "Delete KVS key 'k'", Json::object()},
      {OperationType::KvsDelete, OperationStatus::Completed, "KVS key 'k' deleted",
       Json{{"deleted", true}, {"key", "k"}}},
      {OperationType::KvsDelete, OperationStatus::Started, "Delete KVS key 'k'", Json::object()},
      {OperationType::KvsDelete, OperationStatus::Completed, "KVS key 'k' deleted",
       Json{{"deleted", false}, {"key", "k"}}},
      {OperationType::ClearNamespace, OperationStatus::Started, "Clear all KVS data",
       Json::object()},
      {OperationType::ClearNamespace, OperationStatus::Completed, "Cleared 0 KVS entries",
       Json{{"deleted_count", 0}}},
  };
  auto entries = state_->oplog().since(0);
  // An ASSERT, because the loop below uses the entry count to index into want.
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].operation, want[i].type);
    EXPECT_EQ(entries[i].status, want[i].status);
    EXPECT_EQ(entries[i].ns, "default");
    EXPECT_EQ(entries[i].message, want[i].message);
    EXPECT_EQ(entries[i].metadata, want[i].metadata);
    // Completions sit at the odd positions, so entry 1 must carry the id of entry 0, entry 3 that
    // of entry 2, and so on.
    if (i % 2 == 1) {
      EXPECT_EQ(entries[i].id, entries[i - 1].id);
    }
  }
}

TEST_F(KvsTest, UnknownNamespaceIsKvsError) {
  for (Handler h : {handle_kvs_get, handle_kvs_delete, handle_kvs_list, handle_kvs_clear}) {
    // The same params suit all four handlers, as list and clear do not look at the key.
    auto res = call(h, Json{{"namespace", "nope"}, {"key", "k"}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, rpc_code::kKvsUnavailable);
    EXPECT_EQ(res.error().message,
              "Failed to access KVS: Namespace not found: 'nope'. Create it first with "
              "namespace.create");
  }
}

TEST_F(KvsTest, BytesThatAreNotUtf8ReadAsBinaryData) {
  // The values go straight into the store, past the set handler, so the test controls the exact
  // bytes that get has to read.
  auto kvs = state_->namespaces().find("default")->kvs();
  ASSERT_TRUE(kvs);
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The explicit length stores exactly these two.
  ASSERT_TRUE((*kvs)->set("bin", std::string("\xff\xfe", 2)));
  // Follows the three-byte pattern but encodes the surrogate U+D800, which UTF-8 does not allow.
  ASSERT_TRUE((*kvs)->set("surrogate", "\xed\xa0\x80"));
  // The valid encoding of U+20AC, to show that text outside ASCII is returned unchanged.
  ASSERT_TRUE((*kvs)->set("euro", "\xe2\x82\xac"));
  EXPECT_EQ(ok(handle_kvs_get, Json{{"namespace", ""}, {"key", "bin"}})["value"], "(binary data)");
  EXPECT_EQ(ok(handle_kvs_get, Json{{"namespace", ""}, {"key", "surrogate"}})["value"],
            "(binary data)");
  EXPECT_EQ(ok(handle_kvs_get, Json{{"namespace", ""}, {"key", "euro"}})["value"], "\xe2\x82\xac");
}

// Every parameter with every JSON type: the method's own error or default, and never a change.
TEST_F(KvsTest, EveryParameterWithEveryJsonType) {
  ok(handle_kvs_set, Json{{"namespace", "default"}, {"key", "keep"}, {"value", "1"}});
  const Json before = contents("default");
  // Taken after the setup write, so any later growth would come from a call that should have been
  // refused or only read.
  const std::size_t logged = state_->oplog().size();
  // Strings are left out, since a string is acceptable for each of these parameters.
  const Json kinds[] = {nullptr, true, 5, -5, 2.5, Json::array(), Json::object()};
  const Handler all[] = {handle_kvs_set, handle_kvs_get, handle_kvs_delete, handle_kvs_list,
                         handle_kvs_clear};

  // A failed ASSERT leaves only this lambda, so the remaining combinations still run.
  const auto expect_error = [&](Handler h, const Json& params, const std::string& message) {
    auto res = call(h, params);
    ASSERT_FALSE(res) << params.dump();
    EXPECT_EQ(res.error().code, rpc_code::kInvalidParams) << params.dump();
    EXPECT_EQ(res.error().message, message) << params.dump();
  };
  // Params themselves: only an object.
  for (const Json& params :
       {Json(nullptr), Json(true), Json(5), Json("s"), Json::array({"default", "keep", "2"})}) {
    // The array holds a usable namespace, key and value in order and is refused all the same:
    // these methods take no positional parameters.
    for (Handler h : all) expect_error(h, params, "Invalid parameters: expected object");
  }
  for (Json v : kinds) {
    SCOPED_TRACE(v.dump());
    const Json valid{{"namespace", "default"}, {"key", "keep"}, {"value", "2"}};
    for (Handler h : all) {
      // Each handler starts from a fresh copy, because the erase below removes the member.
      Json p = valid;
      p["namespace"] = v;
      expect_error(h, p, "Missing or invalid namespace parameter");
      p.erase("namespace");
      expect_error(h, p, "Missing or invalid namespace parameter");
    }
    // Only these three read the key; list and clear accept a call without it.
    for (Handler h : {handle_kvs_set, handle_kvs_get, handle_kvs_delete}) {
      Json p = valid;
      p["key"] = v;
      expect_error(h, p, "Missing or invalid key parameter");
      p.erase("key");
      expect_error(h, p, "Missing or invalid key parameter");
    }
    Json p = valid;
    p["value"] = v;
    expect_error(handle_kvs_set, p, "Missing or invalid value parameter");
    p.erase("value");
    expect_error(handle_kvs_set, p, "Missing or invalid value parameter");
    // A prefix that is not a string counts as absent.
    EXPECT_EQ(ok(handle_kvs_list, Json{{"namespace", "default"}, {"prefix", v}})["keys"],
              Json::array({"keep"}));
  }
  // Namespace is checked before key, key before value.
  expect_error(handle_kvs_set, Json{{"namespace", 1}, {"key", 1}},
               "Missing or invalid namespace parameter");
  // The empty namespace is accepted as the default one, so checking moves on to the key.
  expect_error(handle_kvs_set, Json{{"namespace", ""}, {"key", 1}},
               "Missing or invalid key parameter");
  // The refused calls offered "2" for the key "keep", so a write that slipped through would show
  // as a changed value.
  EXPECT_EQ(contents("default"), before);
  EXPECT_EQ(state_->oplog().size(), logged);
  // None of the calls succeeded for "other", and its store was never created.
  EXPECT_FALSE(std::filesystem::exists(kvs_file("other", 2)));
}

}  // namespace
}  // namespace zorv::embedder::api
