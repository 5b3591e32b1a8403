/*
 * Exercises KvsStorage on real files, with a new temporary directory for each test. The tests
 * cover the tables made on opening, single-key changes, prefix listing, clearing, and the error
 * text for a file that is no database.
 */
#include "embedder/storage/kvs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

// The message after `<<` is evaluated only when the check fails, so `error()` is not called on a
// success. A failed open yields null, which the callers do not test for.
std::shared_ptr<KvsStorage> open_kvs(const testing::TempDir& dir) {
  auto kvs = KvsStorage::open(dir / "kvs.tstore");
  EXPECT_TRUE(kvs.has_value()) << kvs.error().chain();
  return kvs.value_or(nullptr);
}

TEST(Kvs, OpenCreatesBothTables) {
  testing::TempDir dir;
  auto kvs = open_kvs(dir);
  // A second handle on the same file looks at the tables directly, since KvsStorage offers no
  // access to "kvs_meta".
  auto db = tstore::Database::open(dir / "kvs.tstore");
  auto txn = db->begin_read();
  EXPECT_TRUE(
      txn->open_table(tstore::TableDef<tstore::Text, tstore::Bytes>{"kvs_data"}).has_value());
  EXPECT_EQ(
      txn->open_table(tstore::TableDef<tstore::Text, tstore::Bytes>{"kvs_meta"})->count().value(),
      0u);
}

TEST(Kvs, SetGetReplaceAndRemove) {
  testing::TempDir dir;
  auto kvs = open_kvs(dir);
  EXPECT_EQ(kvs->get("k").value(), std::nullopt);
  ASSERT_TRUE(kvs->set("k", "one").has_value());
  ASSERT_TRUE(kvs->set("k", "two").has_value());
  EXPECT_EQ(kvs->get("k").value(), "two");
  // The empty string is an ordinary key, distinct from a missing one.
  ASSERT_TRUE(kvs->set("", "empty key").has_value());
  EXPECT_EQ(kvs->get("").value(), "empty key");
  EXPECT_FALSE(kvs->remove("missing").value());
  EXPECT_TRUE(kvs->remove("k").value());
  EXPECT_FALSE(kvs->remove("k").value());
}

TEST(Kvs, ListFiltersByPrefixInByteOrder) {
  testing::TempDir dir;
  auto kvs = open_kvs(dir);
  // The keys go in unsorted, so the order expected below must come from the store. "B" sorts
  // before "a" because byte 0x42 is less than 0x61.
  for (const char* key : {"ba", "ab", "B", "a", "b"}) ASSERT_TRUE(kvs->set(key, "v").has_value());
  EXPECT_EQ(kvs->list("a").value(), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(kvs->list(std::nullopt).value(), (std::vector<std::string>{"B", "a", "ab", "b", "ba"}));
  EXPECT_EQ(kvs->list("").value().size(), 5u);
  EXPECT_EQ(kvs->list("c").value(), std::vector<std::string>{});
}

TEST(Kvs, ClearCountsRemovedEntries) {
  testing::TempDir dir;
  auto kvs = open_kvs(dir);
  EXPECT_EQ(kvs->clear().value(), 0u);
  ASSERT_TRUE(kvs->set("x", "1").has_value());
  ASSERT_TRUE(kvs->set("y", "2").has_value());
  EXPECT_EQ(kvs->clear().value(), 2u);
  EXPECT_EQ(kvs->list(std::nullopt).value().size(), 0u);
}

TEST(Kvs, OpeningAFileThatIsNotADatabaseFails) {
  testing::TempDir dir;
  std::ofstream(dir / "kvs.tstore", std::ios::binary) << std::string(4096, 'g');
  auto kvs = KvsStorage::open(dir / "kvs.tstore");
  ASSERT_FALSE(kvs.has_value());
  // The chain joins the outer message and its cause with a colon and a space.
  EXPECT_EQ(kvs.error().chain(), "Failed to open KVS database at \"" +
                                     (dir / "kvs.tstore").string() + "\": file is not a database");
}

}  // namespace
}  // namespace zorv::embedder::storage
