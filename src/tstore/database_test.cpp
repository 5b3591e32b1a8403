/*
 * Runs the table store against real SQLite files: key order, snapshots, rollback, waiting writers,
 * file removal, compaction and the refusal of unusable files. Each test works in its own temporary
 * directory, so tests share only the table definitions and helper functions. The usual path is to
 * open a database, change tables through a write transaction, commit, and check what a fresh read
 * transaction sees. Many write transactions sit in an inner block, because an unfinished one holds
 * the file's writer lock until it is destroyed and the next begin_write would wait for it.
 */
#include "tstore/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zorv::tstore {
namespace {

using namespace std::string_literals;

// Between them the definitions cover number, text and byte keys, so each ordering rule has a
// table. The name and kinds of kByName are repeated in the raw SQL of the compaction test and in
// expected error texts; change them together.
constexpr TableDef<U64, Text> kById{"by_id"};
constexpr TableDef<Text, Bytes> kByName{"by_name"};
constexpr TableDef<Bytes, U64> kByBlob{"by_blob"};

// Uses EXPECT because the ASSERT macros return without a value, which a function returning a
// Database cannot do.
Database open_db(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << db.error().chain();
  return std::move(db).value();
}

// Collects the keys in scan order through a read transaction of its own, so changes that an open
// writer has not committed do not appear. Each key is copied into its owning type, which lets the
// result outlive the transaction.
template <class K, class V>
std::vector<typename K::Owned> keys_of(const Database& db, TableDef<K, V> def) {
  std::vector<typename K::Owned> keys;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  auto table = txn->open_table(def);
  EXPECT_TRUE(table.has_value()) << table.error().chain();
  auto scanned = table->scan([&](auto k, auto) { keys.emplace_back(k); });
  EXPECT_TRUE(scanned.has_value());
  return keys;
}

TEST(Database, U64KeysScanInNumericOrder) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // SQLite integers are signed 64-bit, so a key of 2^63 or more would sort before 0 if its bits
  // were stored unchanged. The keys stand on both sides of that border, and their mixed order
  // shows that the scan does not just follow insertion.
  const std::vector<std::uint64_t> keys = {
      5, top, 0, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1, 1};
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    auto table = txn->open_table(kById);
    ASSERT_TRUE(table.has_value());
    for (auto k : keys) ASSERT_TRUE(table->insert(k, std::to_string(k)).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(keys_of(db, kById), (std::vector<std::uint64_t>{0, 1, 5, (std::uint64_t{1} << 63) - 1,
                                                            std::uint64_t{1} << 63, top}));
  auto txn = db.begin_read();
  auto table = txn->open_table(kById);
  EXPECT_EQ(table->get(top).value(), std::to_string(top));
  // A key that was never inserted is a successful lookup holding nullopt, not an error.
  EXPECT_EQ(table->get(7).value(), std::nullopt);
}

TEST(Database, TextAndByteKeysScanInByteOrder) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  // The s suffix keeps the NUL: without it "a\0" would become a std::string of just "a". The lone
  // "\xff" is not valid UTF-8 and must still work as a text key.
  const std::vector<std::string> text_keys = {"a", "B", "ab", "", "\xc3\xa9", "\xff", "a\0"s, "Z"};
  const std::vector<std::string> blob_keys = {"\x01", "\x00"s, "\x00\x00"s, "\x80", "\x7f", ""};
  {
    auto txn = db.begin_write();
    auto names = txn->open_table(kByName);
    auto blobs = txn->open_table(kByBlob);
    ASSERT_TRUE(names.has_value() && blobs.has_value());
    for (const auto& k : text_keys) ASSERT_TRUE(names->insert(k, k + "\0v"s).has_value());
    for (const auto& k : blob_keys) ASSERT_TRUE(blobs->insert(k, k.size()).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  // Byte order puts capitals first ("B" is 0x42, "a" is 0x61), and a key comes before the longer
  // keys it begins, so "a" is followed by "a\0" and then "ab".
  EXPECT_EQ(keys_of(db, kByName),
            (std::vector<std::string>{"", "B", "Z", "a", "a\0"s, "ab", "\xc3\xa9", "\xff"}));
  // 0x80 comes after 0x7f, so bytes compare as unsigned values.
  EXPECT_EQ(keys_of(db, kByBlob),
            (std::vector<std::string>{"", "\x00"s, "\x00\x00"s, "\x01", "\x7f", "\x80"}));
  auto txn = db.begin_read();
  auto names = txn->open_table(kByName);
  EXPECT_EQ(names->get("a\0"s).value(), "a\0\0v"s);  // values keep embedded NUL bytes
  EXPECT_EQ(names->get("").value(), "\0v"s);
  std::vector<std::string> from_a;
  ASSERT_TRUE(names
                  ->scan_from("a",
                              [&](std::string_view k, std::string_view) {
                                // The callback's result decides whether the scan goes on: after
                                // "a" the size is 1 and it continues, after "a\0" it is 2 and it
                                // stops. The start key itself is included.
                                from_a.emplace_back(k);
                                return from_a.size() < 2;
                              })
                  .has_value());
  EXPECT_EQ(from_a, (std::vector<std::string>{"a", "a\0"s}));
  EXPECT_EQ(names->count().value(), text_keys.size());
}

// Keys alone come out as a full scan gives them, from any start (numbers in numeric order,
// texts and bytes byte-wise), and stop when asked.
TEST(Database, KeyScansMatchFullScansFromEveryStart) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint64_t> numbers = {top, 0, 7, std::uint64_t{1} << 63, 3};
  const std::vector<std::string> names = {"b", "", "a\0"s, "\xff", "a", "ab"};
  {
    auto txn = db.begin_write();
    auto by_id = txn->open_table(kById);
    auto by_name = txn->open_table(kByName);
    ASSERT_TRUE(by_id.has_value() && by_name.has_value());
    // The values are large on purpose. The 70,000 bytes below exceed SQLite's largest page size of
    // 65,536, so such a row cannot fit on one page, and a key scan has to give the right keys
    // beside it.
    for (auto k : numbers) ASSERT_TRUE(by_id->insert(k, std::string(1000, 'v')).has_value());
    for (const auto& k : names)
      ASSERT_TRUE(by_name->insert(k, std::string(70000, 'v')).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto txn = db.begin_read();
  auto by_id = txn->open_table(kById);
  auto by_name = txn->open_table(kByName);
  ASSERT_TRUE(by_id.has_value() && by_name.has_value());
  // Runs the full scan and the key scan from the same start with the same limit and requires equal
  // results, then returns the keys for a check against a literal list. The vectors take their
  // element type from `start`, so text callers must pass a std::string; a plain literal would make
  // vectors of pointers.
  const auto keys_from = [](auto& table, auto start, std::size_t limit) {
    std::vector<std::decay_t<decltype(start)>> full;
    std::vector<std::decay_t<decltype(start)>> keys;
    EXPECT_TRUE(table
                    .scan_from(start,
                               [&](auto k, auto) {
                                 full.emplace_back(k);
                                 return full.size() < limit;
                               })
                    .has_value());
    EXPECT_TRUE(table
                    .scan_keys_from(start,
                                    [&](auto k) {
                                      keys.emplace_back(k);
                                      return keys.size() < limit;
                                    })
                    .has_value());
    EXPECT_EQ(keys, full);
    return keys;
  };
  EXPECT_EQ(keys_from(*by_id, std::uint64_t{0}, 100),
            (std::vector<std::uint64_t>{0, 3, 7, std::uint64_t{1} << 63, top}));
  // 4 is not a key, so the scan starts at the next larger one, 7, and the limit of 2 ends it
  // before `top`.
  EXPECT_EQ(keys_from(*by_id, std::uint64_t{4}, 2),
            (std::vector<std::uint64_t>{7, std::uint64_t{1} << 63}));
  EXPECT_EQ(keys_from(*by_id, top, 100), (std::vector<std::uint64_t>{top}));
  EXPECT_EQ(keys_from(*by_name, std::string(), 100),
            (std::vector<std::string>{"", "a", "a\0"s, "ab", "b", "\xff"}));
  EXPECT_EQ(keys_from(*by_name, std::string("a\0"s), 2), (std::vector<std::string>{"a\0"s, "ab"}));
  // The start sorts after the last key, "\xff"; that gives an empty result and a successful scan.
  EXPECT_EQ(keys_from(*by_name, std::string("\xff\xff"), 100), std::vector<std::string>{});
}

TEST(Database, InsertReplacesAndRemoveReportsPresence) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  // Everything up to the commit runs inside one write transaction, so the reads here also check
  // that a writer sees its own uncommitted changes.
  auto txn = db.begin_write();
  auto table = txn->open_table(kByName);
  ASSERT_TRUE(table->insert("k", "one").has_value());
  // An empty value counts as present: get must return "" here, and nullopt only after the removal.
  // The count of 1 shows that the second insert replaced the row.
  ASSERT_TRUE(table->insert("k", "").has_value());
  EXPECT_EQ(table->get("k").value(), "");
  EXPECT_EQ(table->count().value(), 1u);
  EXPECT_TRUE(table->remove("k").value());
  // Removing an absent key succeeds and returns false; it is not an error.
  EXPECT_FALSE(table->remove("k").value());
  EXPECT_EQ(table->get("k").value(), std::nullopt);
  EXPECT_TRUE(txn->commit().has_value());
  EXPECT_FALSE(txn->commit().has_value());  // a finished transaction stays finished
}

TEST(Database, UncommittedWritesAndTablesAreDropped) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kByName)->insert("kept", "1").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  {
    // Covers a replaced state in full: a new row, a removed row and a newly created table must all
    // be undone when the transaction is destroyed.
    auto txn = db.begin_write();
    auto names = txn->open_table(kByName);
    ASSERT_TRUE(names->insert("lost", "2").has_value());
    ASSERT_TRUE(names->remove("kept").value());
    ASSERT_TRUE(txn->open_table(kById)->insert(1, "x").has_value());
    // destroyed without commit
  }
  {
    // Getting this transaction at all shows that destroying the previous one released the writer
    // lock.
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kByBlob)->insert("b", 1).has_value());
    txn->abort();
  }
  EXPECT_EQ(keys_of(db, kByName), std::vector<std::string>{"kept"});
  auto read = db.begin_read();
  for (std::string_view name : {"by_id", "by_blob"}) {
    // The definition's kinds differ from those by_id and by_blob were created with. Had a table
    // survived the rollback, the message would speak of other kinds, so the exact text proves that
    // the table is gone.
    auto missing = read->open_table(TableDef<Text, Text>{name});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "table '" + std::string(name) + "' does not exist");
  }
  // The writer must not believe the rolled-back table still exists.
  auto txn = db.begin_write();
  ASSERT_TRUE(txn->open_table(kById)->insert(2, "y").has_value());
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_EQ(keys_of(db, kById), std::vector<std::uint64_t>{2});
}

TEST(Database, ReadersSeeTheLastCommitBesideAnOpenWriter) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kByName)->insert("k", "old").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  // The order matters: `before` starts ahead of the writer's commit and must go on reading "old"
  // after it, while `after` starts later and must read "new".
  auto before = db.begin_read();
  auto writer = db.begin_write();
  ASSERT_TRUE(writer->open_table(kByName)->insert("k", "new").has_value());
  // A reader on another thread is not blocked by the open writer and sees the last commit.
  std::string seen;
  // The thread begins its own transaction, since one belongs to a single thread at a time. Joining
  // at once makes it safe to read `seen` below, and "?" would mark a missing key.
  std::thread([&] {
    auto txn = db.begin_read();
    seen = txn->open_table(kByName)->get("k").value().value_or("?");
  }).join();
  EXPECT_EQ(seen, "old");
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(before->open_table(kByName)->get("k").value(), "old");  // snapshot taken at begin
  auto after = db.begin_read();
  EXPECT_EQ(after->open_table(kByName)->get("k").value(), "new");
}

TEST(Database, ReadersNeverSeeHalfACommit) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  constexpr TableDef<Text, U64> kLeft{"left_side"};
  constexpr TableDef<Text, U64> kRight{"right_side"};
  {
    // Both tables get a row before the readers start, so a missing table or key later counts as a
    // failure and not as a matter of timing.
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kLeft)->insert("n", 0).has_value());
    ASSERT_TRUE(txn->open_table(kRight)->insert("n", 0).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  constexpr std::uint64_t kCommits = 200;
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Both numbers are read through one transaction and must therefore come from the same
        // commit. Reading 5 on the left and 4 on the right would count as torn.
        auto txn = db.begin_read();
        if (!txn) {
          // Failures are counted and checked after the join. The `continue` keeps the code below
          // from using a transaction that was not obtained.
          ++failed;
          continue;
        }
        auto left = txn->open_table(kLeft)->get("n");
        auto right = txn->open_table(kRight)->get("n");
        if (!left || !right) {
          ++failed;
        } else if (*left != *right) {
          ++torn;
        }
      }
    });
  }
  for (std::uint64_t i = 1; i <= kCommits; ++i) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kLeft)->insert("n", i).has_value());
    ASSERT_TRUE(txn->open_table(kRight)->insert("n", i).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST(Database, SecondWriterWaitsForTheFirst) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  auto first = db.begin_write();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->open_table(kById)->insert(1, "first").has_value());
  std::atomic<bool> second_began = false;
  std::optional<std::string> second_saw;
  std::thread second([&] {
    auto txn = db.begin_write();
    // Set only once begin_write has returned, so the flag stays false for as long as this thread
    // waits for the first writer.
    second_began = true;
    auto table = txn->open_table(kById);
    second_saw = table->get(1).value();
    ASSERT_TRUE(table->insert(1, "second").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  });
  // Gives the second thread time to reach begin_write while the first transaction is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_began.load());
  ASSERT_TRUE(first->commit().has_value());
  // `second_saw` is a plain variable, so it may be read only after the join. It must hold "first",
  // because the second transaction begins after the first commit.
  second.join();
  EXPECT_EQ(second_saw, "first");
  auto read = db.begin_read();
  EXPECT_EQ(read->open_table(kById)->get(1).value(), "second");
}

TEST(Database, CommittedDataSurvivesReopening) {
  testing::TempDir dir;
  {
    // The block destroys the transaction and then the database, so the check below goes through a
    // newly opened one.
    Database db = open_db(dir / "t.tstore");
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kByBlob)->insert("x", 42).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  Database db = open_db(dir / "t.tstore");
  auto txn = db.begin_read();
  EXPECT_EQ(txn->open_table(kByBlob)->get("x").value(), 42u);
}

// Removing the file closes it: the file and its log are gone, a reader that was open keeps its
// snapshot, reads fail until the next write creates a fresh file, and what is written then is
// what a later opening finds.
TEST(Database, RemovedFileIsCreatedAgainByTheNextWrite) {
  testing::TempDir dir;
  const auto path = dir / "t.tstore";
  Database db = open_db(path);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->open_table(kByBlob)->insert("old", 1).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  // Held in an optional so that the test can end this reader at a chosen moment, after the file
  // has been created again.
  auto open_reader = std::make_optional(db.begin_read());
  ASSERT_TRUE(open_reader->has_value());

  ASSERT_TRUE(db.remove_file().has_value());
  EXPECT_TRUE(db.removed());
  // SQLite names the write-ahead log and the shared-memory index after the database file, with
  // these suffixes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
  }
  // A read must fail here and not bring back an empty file; only a write transaction creates it
  // again.
  EXPECT_FALSE(db.begin_read().has_value());
  EXPECT_EQ((*open_reader)->open_table(kByBlob)->get("old").value(), 1u);

  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().chain();
    ASSERT_TRUE(txn->open_table(kByBlob)->insert("new", 2).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_FALSE(db.removed());
  EXPECT_EQ(keys_of(db, kByBlob), std::vector<std::string>{"new"});
  open_reader.reset();  // the old reader's connection is closed, not pooled
  // Repeats the check now that the old reader is gone. If its connection had been put back in the
  // pool, this read could find the removed file and return "old".
  EXPECT_EQ(keys_of(db, kByBlob), std::vector<std::string>{"new"});
  // A second Database opened from the path proves that the new row is in the file now found there,
  // not just visible through `db`.
  EXPECT_EQ(keys_of(open_db(path), kByBlob), std::vector<std::string>{"new"});
}

TEST(Database, TableKindsAndNamesAreChecked) {
  testing::TempDir dir;
  Database db = open_db(dir / "t.tstore");
  auto txn = db.begin_write();
  ASSERT_TRUE(txn->open_table(kByName).has_value());
  // Same name, other key kind. The table was created in this very transaction, so kinds are
  // checked for uncommitted tables too.
  auto other = txn->open_table(TableDef<U64, Text>{"by_name"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "table 'by_name' exists with other key or value kinds");
  // The cases are an empty name, a space, a quote followed by SQL, and SQLite's own schema table.
  // Each must come back as an error.
  for (std::string_view bad : {"", "a b", "x\"; DROP TABLE by_name; --", "sqlite_master"}) {
    EXPECT_FALSE(txn->open_table(TableDef<Text, Text>{bad}).has_value()) << bad;
  }
}

// The temporary stream is closed at the end of the statement, so the content has left its buffer
// when the function returns.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(Database, OpeningSomethingElseThanADatabaseFails) {
  testing::TempDir dir;
  // The content must not be empty: SQLite takes a file of zero bytes for a new, empty database.
  write_file(dir / "garbage", std::string(8192, 'x'));
  auto garbage = Database::open(dir / "garbage");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message(), "file is not a database");

  std::filesystem::create_directory(dir / "a_dir");
  EXPECT_FALSE(Database::open(dir / "a_dir").has_value());
  // Opening creates a missing file but not a missing directory.
  EXPECT_FALSE(Database::open(dir / "missing_parent" / "t.tstore").has_value());
}

TEST(Database, TruncatedDatabaseGivesErrorsNotCrashes) {
  testing::TempDir dir;
  {
    Database db = open_db(dir / "t.tstore");
    auto txn = db.begin_write();
    auto table = txn->open_table(kById);
    // 5,000 values of 100 bytes make at least 500,000 bytes, so cutting the file in half must lose
    // rows.
    for (std::uint64_t i = 0; i < 5000; ++i)
      ASSERT_TRUE(table->insert(i, std::string(100, 'v')).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  const auto full = std::filesystem::file_size(dir / "t.tstore");
  // The cuts leave half the file, a little more than 4,096 bytes, and 50 bytes, which is less than
  // SQLite's 100-byte header.
  for (std::uintmax_t size : {full / 2, std::uintmax_t{4096 + 100}, std::uintmax_t{50}}) {
    SCOPED_TRACE(size);
    std::filesystem::copy_file(dir / "t.tstore", dir / "cut.tstore",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(dir / "cut.tstore", size);
    auto db = Database::open(dir / "cut.tstore");
    if (!db) continue;  // refused at opening: fine
    auto txn = db->begin_read();
    if (!txn) continue;
    auto table = txn->open_table(kById);
    if (!table) continue;
    std::size_t rows = 0;
    auto scanned = table->scan([&](std::uint64_t, std::string_view) { ++rows; });
    // The damage may show at any stage, so a failed scan and a short one both pass. Only a
    // successful scan that reports all 5,000 rows is wrong.
    EXPECT_FALSE(scanned.has_value() && rows == 5000) << "a truncated file cannot hold every row";
  }
}

// The message of opening `path` as a database, or "" when it opened. Run without the privileges of
// the superuser (who may write any file) by a forked child when the test runs as root.
std::string open_error_as_unprivileged(const std::filesystem::path& path) {
  if (geteuid() != 0) {
    auto db = Database::open(path);
    return db ? "" : db.error().message();
  }
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  // The privileges are dropped in a child because a root process that calls setuid cannot get them
  // back, which would affect the tests that follow. The child sends the message back through the
  // pipe.
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string message = "could not drop privileges";
    // The group must change first: after setuid the process no longer has the right to call
    // setgid. If either call fails, the preset message goes back and the caller's comparison fails
    // with a readable reason.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      auto db = Database::open(path);
      message = db ? "" : db.error().message();
    }
    (void)!write(out[1], message.data(), message.size());
    // Leaves without running destructors or exit handlers, so the child neither removes the
    // parent's temporary directory nor flushes output buffers copied from the parent.
    _exit(0);
  }
  // The parent has to close its copy of the write end, or the read loop below would never see the
  // end of the data.
  close(out[1]);
  std::string message;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return message;
}

// A file made before incremental vacuum (as every file of older versions was) is converted by
// its first compaction, which also hands back what deletes left; rows stay as they were.
TEST(Database, CompactionConvertsAnOlderFileAndShrinksIt) {
  testing::TempDir dir;
  const auto path = dir / "old.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The page size comes first because it cannot be changed once the file is in WAL mode. No
    // auto_vacuum is set, which leaves the file without incremental vacuum, and the column types
    // must match the kinds of kByName for open_table to accept the table.
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA page_size=16384; PRAGMA journal_mode=WAL;"
                           "CREATE TABLE \"by_name\"(k TEXT NOT NULL UNIQUE, v BLOB NOT NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = open_db(path);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(kByName);
    ASSERT_TRUE(table) << table.error().chain();
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(table->insert("k" + std::to_string(i), std::string(1000, 'x')));
    }
    ASSERT_TRUE(txn->commit());
  }
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(kByName);
    for (int i = 0; i < 2000; ++i) {
      // Keeps every tenth row (k0, k10, ...), so 200 of the 2,000 remain.
      if (i % 10 != 0) {
        ASSERT_TRUE(table->remove("k" + std::to_string(i)));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  // value_or(1) turns an error into a non-zero number, so a failed call does not pass as "nothing
  // released".
  EXPECT_EQ(db.release_free_pages().value_or(1), 0u) << "an older file gives nothing back";

  auto first = db.compact();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->converted);
  // A tenth of the rows remains, so a limit of a quarter leaves room for page overhead.
  EXPECT_LT(first->bytes_after, first->bytes_before / 4);
  auto second = db.compact();
  ASSERT_TRUE(second);
  // The first compaction already converted the file, so the second has nothing to convert.
  EXPECT_FALSE(second->converted);
  EXPECT_EQ(keys_of(db, kByName).size(), 200u);

  // Converted, it gives back the pages of a large delete without another compaction.
  const auto compacted_size = std::filesystem::file_size(path);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(kByName);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->remove_all());
    ASSERT_TRUE(txn->commit());
  }
  auto released = db.release_free_pages();
  ASSERT_TRUE(released) << released.error().chain();
  EXPECT_LT(std::filesystem::file_size(path), compacted_size / 2);
  EXPECT_TRUE(keys_of(db, kByName).empty());
}

TEST(Database, ReadOnlyFileIsRefusedAtOpening) {
  testing::TempDir dir;
  { open_db(dir / "t.tstore"); }
  namespace fs = std::filesystem;
  // Others may read and enter the directory, so the unprivileged child can reach the file and the
  // refusal comes from the file's own permissions.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Takes the write permission from the owner as well. Root ignores these bits, which is why the
  // open goes through the helper.
  fs::permissions(dir / "t.tstore",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(open_error_as_unprivileged(dir / "t.tstore"), "database file is read-only");
}

}  // namespace
}  // namespace zorv::tstore
