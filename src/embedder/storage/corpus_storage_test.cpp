/*
 * Exercises CorpusStorage on files in a temporary directory made per test. Some tests go only
 * through its interface; others write raw bytes or use tstore directly, to prepare a state that
 * insert_pairs would not produce or to look at the stored rows. Inner blocks end the first
 * database object before the same file is opened again.
 */
#include "embedder/storage/corpus_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

namespace fs = std::filesystem;

// Must match the tables in corpus_storage.cpp in name and types, since the tests open the same
// tables behind the class.
constexpr tstore::TableDef<tstore::U64, tstore::Text> kQa{"qa"};
constexpr tstore::TableDef<tstore::Text, tstore::U64> kCounter{"counter"};

// The EXPECT logs the error chain first; value() then throws on a failed open, which ends the
// test.
CorpusStorage open_ok(const fs::path& path) {
  auto storage = CorpusStorage::open(path);
  EXPECT_TRUE(storage.has_value()) << storage.error().chain();
  return std::move(storage.value());
}

std::vector<QAPair> numbered(std::size_t n) {
  std::vector<QAPair> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({"Q" + std::to_string(i), "A" + std::to_string(i)});
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the storage opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CorpusStorage, FreshFileIsEmptyAndParentIsCreated) {
  testing::TempDir dir;
  auto storage = open_ok(dir / "a" / "b" / "corpus.tstore");
  EXPECT_EQ(storage.count().value(), 0u);
  EXPECT_TRUE(storage.get_range(0, 10).value().empty());
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "corpus.tstore"));
}

TEST(CorpusStorage, InsertsWithRunningIdsAndReadsRanges) {
  testing::TempDir dir;
  const auto path = dir / "corpus.tstore";
  {
    auto storage = open_ok(path);
    EXPECT_EQ(storage.insert_pairs(numbered(5)).value(), 5u);
    EXPECT_EQ(storage.insert_pairs(numbered(2)).value(), 2u);  // continues at next_id 5
    EXPECT_EQ(storage.count().value(), 7u);
  }
  auto storage = open_ok(path);  // kept across reopening
  struct Case {
    std::uint64_t start, count;
    std::vector<std::uint64_t> ids;
  };
  // The stored ids are 0 to 6. For {2, UINT64_MAX} a plain start + count - 1 would wrap to 0,
  // below the start; {UINT64_MAX, UINT64_MAX} starts past the last row.
  const Case cases[] = {
      {0, 3, {0, 1, 2}},
      {5, 10, {5, 6}},  // beyond the end: only what exists
      {6, 1, {6}},
      {7, 5, {}},
      {3, 0, {}},
      {2, UINT64_MAX, {2, 3, 4, 5, 6}},  // no overflow of start + count
      {UINT64_MAX, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    auto entries = storage.get_range(c.start, c.count);
    ASSERT_TRUE(entries.has_value()) << entries.error().chain();
    std::vector<std::uint64_t> ids;
    for (const auto& e : *entries) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
  }
  auto entries = storage.get_range(5, 2).value();
  // The second batch starts again at Q0, so id 5 holds Q0: ids come from the counter and not from
  // the text.
  EXPECT_EQ(entries[0], (QAEntry{"Q0", "A0", 5}));
  EXPECT_EQ(entries[1], (QAEntry{"Q1", "A1", 6}));
}

TEST(CorpusStorage, ValueWithoutNulHasEmptyAnswerAndGapsAreSkipped) {
  testing::TempDir dir;
  const auto path = dir / "corpus.tstore";
  {
    auto db = tstore::Database::open(path).value();
    auto txn = db.begin_write().value();
    auto qa = txn.open_table(kQa).value();
    ASSERT_TRUE(qa.insert(0, "no separator"));
    // The length 5 is given because the char pointer alone would end at the first NUL. Id 1 gets
    // no row and forms the gap.
    ASSERT_TRUE(qa.insert(2, std::string("q\0a\0b", 5)));
    ASSERT_TRUE(txn.commit());
  }
  auto storage = open_ok(path);
  auto entries = storage.get_range(0, 3).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (QAEntry{"no separator", "", 0}));
  EXPECT_EQ(entries[1], (QAEntry{"q", std::string("a\0b", 3), 2}));
}

TEST(CorpusStorage, GarbageFileIsMovedAsideAndReplaced) {
  testing::TempDir dir;
  const auto path = dir / "corpus.tstore";
  const std::string garbage(10000, 'g');
  write_file(path, garbage);
  write_file(dir / "corpus.tstore.bak", "older backup");
  write_file(dir / "corpus.tstore-wal", "stale log of the damaged file");
  auto storage = open_ok(path);
  EXPECT_EQ(storage.count().value(), 0u);
  // The 10000 garbage bytes have replaced the older backup, which set_aside deletes before the
  // rename.
  EXPECT_EQ(read_file(dir / "corpus.tstore.bak"), garbage);
  // The fresh database works; the damaged file's stale log was not applied to it.
  EXPECT_EQ(storage.insert_pairs(numbered(3)).value(), 3u);
  EXPECT_EQ(storage.count().value(), 3u);
}

TEST(CorpusStorage, TablesOfOtherKindsCountAsDamage) {
  testing::TempDir dir;
  const auto path = dir / "corpus.tstore";
  {
    auto db = tstore::Database::open(path).value();
    auto txn = db.begin_write().value();
    constexpr tstore::TableDef<tstore::Text, tstore::Text> kWrongQa{"qa"};
    ASSERT_TRUE(txn.open_table(kWrongQa));
    ASSERT_TRUE(txn.commit());
  }
  // The file itself opens, but "qa" has Text keys instead of U64, so opening the table fails and
  // the whole file is set aside.
  auto storage = open_ok(path);
  EXPECT_EQ(storage.count().value(), 0u);
  EXPECT_TRUE(fs::exists(dir / "corpus.tstore.bak"));
}

TEST(CorpusStorage, UnopenablePathWithoutFileFails) {
  testing::TempDir dir;
  write_file(dir / "plain", "a file where a directory should be");
  // A regular file stands where the parent directory should be, so create_directories fails before
  // a database is opened or anything is set aside.
  auto storage = CorpusStorage::open(dir / "plain" / "corpus.tstore");
  ASSERT_FALSE(storage.has_value());
  EXPECT_TRUE(storage.error().message().starts_with("Failed to create corpus directory"));
}

TEST(CorpusStorage, CounterRecordsNextId) {
  testing::TempDir dir;
  const auto path = dir / "corpus.tstore";
  {
    auto storage = open_ok(path);
    ASSERT_TRUE(storage.insert_pairs(numbered(4)));
  }
  auto db = tstore::Database::open(path).value();
  auto txn = db.begin_read().value();
  // Ids 0 to 3 were used, so the next is 4.
  EXPECT_EQ(txn.open_table(kCounter).value().get("next_id").value(), 4u);
}

}  // namespace
}  // namespace zorv::embedder::storage
