/*
 * Runs the document store against real files and checks what reaches them. Storage tests work in a
 * temporary directory and look at results from two sides: through Storage's own reads, and through
 * a second handle on the same file that reads the tables directly. That second handle also plants
 * rows Storage would not write itself, such as a vector without a document or metadata that is not
 * JSON. The text memo is checked twice, through the store's writes and on its own, where a read
 * that overlaps a write can be played out step by step.
 */
#include "embedder/storage/db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Spelled out here as well, these definitions tie the tests to the file's layout: a table renamed
// or retyped in the store has to change here too.
constexpr tstore::TableDef<tstore::Text, tstore::Text> kDocs{"docs"};
constexpr tstore::TableDef<tstore::Text, tstore::Bytes> kVectors{"vectors"};
constexpr tstore::TableDef<tstore::Text, tstore::Text> kMeta{"meta"};

Storage open_storage(const testing::TempDir& dir, protocol::VectorPrecision precision) {
  auto storage = Storage::open(dir.path(), precision);
  // The error chain is evaluated only when the check fails, which matters because a successful
  // result has no error to read.
  EXPECT_TRUE(storage.has_value()) << storage.error().chain();
  return std::move(storage).value();
}

// A raw look at one table of the file, bypassing Storage.
template <class K, class V>
std::optional<std::string> raw_row(const Storage& storage, tstore::TableDef<K, V> def,
                                   std::string_view id) {
  // The handle and the transaction end with this function, so the row is returned as an owning
  // string.
  auto db = tstore::Database::open(storage.path());
  auto txn = db->begin_read();
  return txn->open_table(def)->get(id).value();
}

TEST(Storage, OpenCreatesTheThreeTables) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  EXPECT_EQ(storage.path(), dir / "rag.tstore");
  auto db = tstore::Database::open(storage.path());
  auto txn = db->begin_read();
  EXPECT_TRUE(txn->open_table(kDocs).has_value());
  EXPECT_TRUE(txn->open_table(kVectors).has_value());
  EXPECT_TRUE(txn->open_table(kMeta).has_value());
  // file_size() gives 0 for a file it cannot read, so a positive size also shows that the file is
  // there.
  EXPECT_GT(storage.file_size(), 0u);
}

TEST(Storage, VectorsRoundTripInBothEncodings) {
  // The largest magnitude, 0.5, becomes the Int8 scale. Both expected strings below begin with a
  // zero byte, so they need the s suffix: as plain C strings they would be empty.
  const std::vector<float> v = {0.5f, -0.25f, 0.0f};
  // Int8: little-endian scale 0.5, then codes 127, -64 (-63.5 rounds away from zero), 0.
  EXPECT_EQ(Storage::vector_to_bytes(protocol::VectorPrecision::Int8, v),
            "\x00\x00\x00\x3f\x7f\xc0\x00"s);
  // Fp16: 0x3800, 0xb400, 0x0000, low byte first.
  EXPECT_EQ(Storage::vector_to_bytes(protocol::VectorPrecision::Fp16, v),
            "\x00\x38\x00\xb4\x00\x00"s);

  for (auto precision : {protocol::VectorPrecision::Int8, protocol::VectorPrecision::Fp16}) {
    SCOPED_TRACE(precision == protocol::VectorPrecision::Int8 ? "int8" : "fp16");
    testing::TempDir dir;
    auto storage = open_storage(dir, precision);
    ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "text a", v}}).has_value());
    auto loaded = storage.load_all();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    // Int8 loses precision, so the loaded vector is compared with an encoded and decoded copy
    // instead of v: at scale 0.5 the code -64 stands for about -0.252, not -0.25.
    auto expected = Storage::bytes_to_vector(precision, Storage::vector_to_bytes(precision, v));
    EXPECT_EQ((*loaded)[0].vector, expected);
    EXPECT_EQ((*loaded)[0].text, "text a");
    EXPECT_EQ(raw_row(storage, kVectors, "a"), Storage::vector_to_bytes(precision, v));
  }
}

TEST(Storage, LaterWritesOfAnIdReplaceTextAndVector) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Fp16);
  // Half precision holds 1.0 and 2.0 exactly, so the loaded vector can be compared with the input
  // itself.
  const std::vector<float> one = {1.0f}, two = {2.0f};
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "first", one}}).has_value());
  // Within one batch the later item wins as well.
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "second", one}, {"a", "third", two}})
                  .has_value());
  EXPECT_EQ(storage.get_doc("a").value(), "third");
  EXPECT_EQ(storage.load_all().value()[0].vector, two);
  // An unknown id is a successful read that holds no text, not an error.
  EXPECT_EQ(storage.get_doc("missing").value(), std::nullopt);
  EXPECT_TRUE(storage.put_batch({}).has_value());
}

TEST(Storage, MetadataIsStoredCompactAndKeptByWritesWithoutIt) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  const std::vector<float> v = {1.0f};
  const json meta = {{"b", "x"}, {"a", 1}};
  const json array = json::array({1, "two"});
  const json number = 2.5;
  ASSERT_TRUE(storage
                  .put_batch_with_metadata(std::vector<DocRecord>{
                      {"m", "t", v, &meta}, {"arr", "t", v, &array}, {"num", "t", v, &number}})
                  .has_value());
  // A json object keeps its keys sorted by default, so "a" comes first in the stored text although
  // "b" was given first.
  EXPECT_EQ(raw_row(storage, kMeta, "m"), R"({"a":1,"b":"x"})");
  // Writes without metadata leave the stored metadata alone, with or without the meta table.
  ASSERT_TRUE(
      storage.put_batch_with_metadata(std::vector<DocRecord>{{"m", "t2", v, nullptr}}).has_value());
  // This record carries a metadata pointer, but put_batch does not read it: "arr" must still load
  // with its array below.
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"arr", "t2", v, &meta}}).has_value());
  auto loaded = storage.load_all().value();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].id, "arr");
  EXPECT_EQ(loaded[0].metadata, array);
  EXPECT_EQ(loaded[1].id, "m");
  EXPECT_EQ(loaded[1].metadata, meta);
  EXPECT_EQ(loaded[1].text, "t2");
  EXPECT_EQ(loaded[2].metadata, number);
}

TEST(Storage, UnserialisableMetadataAbandonsTheWholeBatch) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  const std::vector<float> v = {1.0f};
  const json bad = {{"k", "\xff\xfe"}};  // not UTF-8
  // Serialising a string that is not UTF-8 makes the json library throw by default, and the store
  // has to return that as an error. The good item stands first, so a store that kept the items
  // before the failing one would be caught by the lookup below.
  auto put = storage.put_batch_with_metadata(
      std::vector<DocRecord>{{"first", "t", v, nullptr}, {"second", "t", v, &bad}});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(storage.get_doc("first").value(), std::nullopt);
}

TEST(Storage, GetDocsAnswersInTheOrderAsked) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  const std::vector<float> v = {1.0f};
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "text a", v}, {"b", "text b", v}})
                  .has_value());
  using Texts = std::vector<std::optional<std::string>>;
  // The repeated "b" and the unknown id check that each position gets its own answer, with nothing
  // merged or left out.
  const std::vector<std::string> ids = {"b", "missing", "a", "b"};
  EXPECT_EQ(storage.get_docs(ids).value(), (Texts{"text b", std::nullopt, "text a", "text b"}));
  EXPECT_EQ(storage.get_docs({}).value(), Texts{});
  ASSERT_TRUE(storage.remove_file().has_value());
  // Texts(4) is four empty optionals. The same ids were read just before, so a text kept from that
  // read would show up here.
  EXPECT_EQ(storage.get_docs(ids).value(), Texts(4));
}

// Texts read lately answer again without the file until any write ends: every kind of write
// makes them unknown, whichever ids it touched.
TEST(Storage, RecentTextsLastUntilTheNextWrite) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  const std::vector<float> v = {1.0f};
  using Texts = std::vector<std::optional<std::string>>;
  // "none" is never stored. Its absence is remembered like a text, so an inner nullopt means
  // "known to be missing", while an outer nullopt means "not known, read the file".
  const std::vector<std::string> ids = {"a", "none"};
  struct Case {
    const char* write;
    std::function<bool(Storage&)> run;
  };
  // Removing an id that does not exist changes no row, yet it must outdate the memo like the other
  // writes.
  const std::vector<Case> cases = {
      {"put of another id",
       [&](Storage& s) {
         return s.put_batch(std::vector<DocRecord>{{"c", "c", v}}).has_value();
       }},
      {"remove of a missing id", [](Storage& s) { return s.remove("missing").has_value(); }},
      {"remove_batch",
       [](Storage& s) { return s.remove_batch(std::vector<std::string>{"b"}).has_value(); }},
      {"clear", [](Storage& s) { return s.clear().has_value(); }},
      {"remove_file", [](Storage& s) { return s.remove_file().has_value(); }},
  };
  // The cases share one store. The put that opens each round refills what the last case removed,
  // and being a write itself it also empties the memo left from that round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    ASSERT_TRUE(
        storage.put_batch(std::vector<DocRecord>{{"a", "old", v}, {"b", "b", v}}).has_value());
    EXPECT_EQ(storage.recent_docs(ids), std::nullopt) << "not read yet";
    EXPECT_EQ(storage.get_docs(ids).value(), (Texts{"old", std::nullopt}));
    EXPECT_EQ(storage.recent_docs(ids), (Texts{"old", std::nullopt}));
    // "a" is known but "b" was not read, and one unknown id makes the whole answer empty.
    EXPECT_EQ(storage.recent_docs(std::vector<std::string>{"a", "b"}), std::nullopt);
    ASSERT_TRUE(c.run(storage));
    EXPECT_EQ(storage.recent_docs(ids), std::nullopt);
  }
  // A changed text is read from the file again.
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "old", v}}).has_value());
  // This read puts "old" into the memo, so the next write has something to outdate.
  ASSERT_TRUE(storage.get_docs(ids).has_value());
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "new", v}}).has_value());
  EXPECT_EQ(storage.get_docs(ids).value(), (Texts{"new", std::nullopt}));
  EXPECT_EQ(storage.recent_docs(ids), (Texts{"new", std::nullopt}));
}

// What a read got is kept only when no write ended after the read began.
TEST(TextMemo, AReadOverlappingAWriteIsNotKept) {
  TextMemo memo;
  const std::vector<std::string> ids = {"a"};
  const std::vector<std::optional<std::string>> texts = {"old"};
  // A reader takes the generation before it starts to read; taken afterwards, it would hide a
  // write that ended in between.
  const auto began = memo.generation();
  memo.changed();  // a write ends while the read runs
  memo.remember(ids, texts, began);
  EXPECT_EQ(memo.find_all(ids), std::nullopt);
  // The same texts are accepted with the current generation, so only the outdated number caused
  // the refusal above.
  memo.remember(ids, texts, memo.generation());
  EXPECT_EQ(memo.find_all(ids), texts);
}

TEST(Storage, RemoveReportsWhetherTheDocumentExisted) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  const std::vector<float> v = {1.0f};
  const json meta = {{"k", "v"}};
  ASSERT_TRUE(
      storage.put_batch_with_metadata(std::vector<DocRecord>{{"a", "t", v, &meta}}).has_value());
  EXPECT_FALSE(storage.remove("unknown").value());
  EXPECT_TRUE(storage.remove("a").value());
  EXPECT_FALSE(storage.remove("a").value());
  // Loading starts from "docs", so a vector or metadata row left behind would not show through
  // Storage and is looked up directly.
  EXPECT_EQ(raw_row(storage, kVectors, "a"), std::nullopt);
  EXPECT_EQ(raw_row(storage, kMeta, "a"), std::nullopt);
}

TEST(Storage, ClearRemovesDocumentsAndLeavesOrphanRows) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  EXPECT_TRUE(storage.clear().has_value());  // empty store
  const std::vector<float> v = {1.0f};
  ASSERT_TRUE(storage.put_batch(std::vector<DocRecord>{{"a", "t", v}, {"b", "t", v}}).has_value());
  {
    // The inner scope ends this handle and its write transaction before the store is used again.
    auto db = tstore::Database::open(storage.path());
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->open_table(kVectors)->insert("orphan", "\x01\x02\x03\x04"s).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(storage.count().value(), 2u);  // documents only, not the orphan vector
  ASSERT_TRUE(storage.clear().has_value());
  EXPECT_EQ(storage.count().value(), 0u);
  EXPECT_EQ(storage.get_doc("a").value(), std::nullopt);
  EXPECT_EQ(storage.get_doc("b").value(), std::nullopt);
  EXPECT_EQ(raw_row(storage, kVectors, "a"), std::nullopt);
  // clear() goes by the ids in "docs", so a vector whose id has no document stays.
  EXPECT_EQ(raw_row(storage, kVectors, "orphan"), "\x01\x02\x03\x04"s);
}

TEST(Storage, LoadingIsInByteOrderAndToleratesMissingRows) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Fp16);
  const std::vector<float> v = {1.0f};
  ASSERT_TRUE(
      storage.put_batch(std::vector<DocRecord>{{"ab", "t", v}, {"a", "t", v}, {"B", "t", v}})
          .has_value());
  {
    auto db = tstore::Database::open(storage.path());
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->open_table(kDocs)->insert("novec", "only text").has_value());
    ASSERT_TRUE(txn->open_table(kMeta)->insert("a", "{not json").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto loaded = storage.load_all().value();
  std::vector<std::string> ids;
  for (const auto& doc : loaded) ids.push_back(doc.id);
  // Ids compare byte by byte: "B" (0x42) sorts before "a" (0x61), and "a" before the longer "ab".
  // The order of writing does not matter.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "novec"}));
  EXPECT_EQ(loaded[1].metadata, std::nullopt);  // unparsable metadata counts as none
  EXPECT_EQ(loaded[3].vector, std::nullopt);
  EXPECT_EQ(loaded[3].text, "only text");
}

TEST(Storage, OpeningAFileThatIsNotADatabaseFails) {
  testing::TempDir dir;
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the store opens it.
  std::ofstream(dir / "rag.tstore", std::ios::binary) << std::string(4096, '\x5a');
  auto storage = Storage::open(dir.path(), protocol::VectorPrecision::Int8);
  ASSERT_FALSE(storage.has_value());
  // The chain joins the store's message and the table store's cause with a colon.
  EXPECT_EQ(storage.error().chain(), "Failed to open database at \"" +
                                         (dir / "rag.tstore").string() +
                                         "\": file is not a database");
}

// Start-up loading joins the three tables batch by batch: only documents with a vector come
// out, each with its metadata, in id order, whatever the batch size.
TEST(Storage, StoredVectorsComeOutJoinedInBatches) {
  testing::TempDir dir;
  auto storage = open_storage(dir, protocol::VectorPrecision::Int8);
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back("id" + std::to_string(i));  // id0, id1, id10, ...
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 11; ++i) vectors.push_back({static_cast<float>(i), 1.0f});
  const json meta = {{"n", 1}};
  // Records hold views, so ids and vectors are filled completely first; growing them later could
  // move the data the records point to.
  std::vector<DocRecord> records;
  for (int i = 0; i < 11; ++i) {
    // id0, id4 and id8 carry metadata, the others none.
    records.push_back({ids[i], "text", vectors[i], i % 4 == 0 ? &meta : nullptr});
  }
  ASSERT_TRUE(storage.put_batch_with_metadata(records).has_value());
  {
    // A document without a vector, a vector without a document, metadata that is not JSON.
    auto db = tstore::Database::open(storage.path());
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->open_table(kVectors)->remove("id3").has_value());
    // "id5x" sorts between "id5" and "id6", so the join has to skip a vector without a document in
    // the middle of the scan, not just at its end.
    ASSERT_TRUE(txn->open_table(kVectors)->insert("id5x", "\0\0\0\0\1\1"s).has_value());
    ASSERT_TRUE(txn->open_table(kMeta)->insert("id1", "{not json").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto all = storage.load_all();
  ASSERT_TRUE(all.has_value());
  std::vector<std::tuple<std::string, std::string, std::optional<json>>> expected;
  for (const auto& doc : *all) {
    if (!doc.vector) continue;
    // The scan hands out stored bytes while load_all decodes them, so the vector is encoded again
    // to make the two comparable.
    expected.emplace_back(doc.id,
                          Storage::vector_to_bytes(protocol::VectorPrecision::Int8, *doc.vector),
                          doc.metadata);
  }
  // Eleven documents less id3, which lost its vector; id5x has no document and does not count.
  ASSERT_EQ(expected.size(), 10u);
  // One row at a time, a size that does not divide the ten rows, exactly ten, and more than there
  // are.
  for (std::size_t batch : {1u, 3u, 10u, 64u}) {
    SCOPED_TRACE(batch);
    std::vector<std::tuple<std::string, std::string, std::optional<json>>> got;
    std::size_t calls = 0;
    auto scanned = storage.for_each_stored_vector(batch, [&](std::span<StoredVectorRow> rows) {
      ++calls;
      EXPECT_LE(rows.size(), batch);
      // The id and bytes are views that end with the callback, so they are copied into strings;
      // the metadata is owned by the row and can be moved out.
      for (auto& row : rows) got.emplace_back(row.id, row.bytes, std::move(row.metadata));
    });
    ASSERT_TRUE(scanned.has_value()) << scanned.error().chain();
    EXPECT_EQ(got, expected);
    // The row count divided by the batch size, rounded up: for 3 it is (10 + 2) / 3 = 4 calls, for
    // 64 it is 1. It is a lower bound only, so shorter batches are accepted.
    EXPECT_GE(calls, (expected.size() + batch - 1) / batch);
  }
  EXPECT_EQ(std::get<2>(expected[0]), meta);          // id0
  EXPECT_EQ(std::get<2>(expected[1]), std::nullopt);  // id1: not JSON
}

}  // namespace
}  // namespace zorv::embedder::storage
