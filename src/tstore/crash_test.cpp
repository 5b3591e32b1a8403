// A process killed in the middle of a write transaction leaves the last committed state.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "tstore/database.h"

namespace zorv::tstore {
namespace {

constexpr TableDef<U64, Text> kRows{"rows"};

TEST(Crash, KilledWriterLeavesLastCommit) {
  testing::TempDir dir;
  const auto path = dir / "t.tstore";
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db.has_value());
    auto txn = db->begin_write();
    auto rows = txn->open_table(kRows);
    for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(rows->insert(i, "committed").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Rewrite every row and add many more, large enough to spill pages into the log file, then
    // wait to be killed before committing.
    close(ready[0]);
    auto db = Database::open(path);
    if (!db) _exit(2);
    auto txn = db->begin_write();
    if (!txn) _exit(3);
    auto rows = txn->open_table(kRows);
    if (!rows) _exit(4);
    for (std::uint64_t i = 0; i < 20000; ++i) {
      if (!rows->insert(i, std::string(200, 'u'))) _exit(5);
    }
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child failed before its transaction was open";
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = Database::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().chain();
  auto txn = db->begin_read();
  auto rows = txn->open_table(kRows);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->count().value(), 100u);
  EXPECT_EQ(rows->get(0).value(), "committed");
  EXPECT_EQ(rows->get(150).value(), std::nullopt);
  // And the file takes new writes.
  auto write = db->begin_write();
  ASSERT_TRUE(write.has_value());
  ASSERT_TRUE(write->open_table(kRows)->insert(100, "next").has_value());
  EXPECT_TRUE(write->commit().has_value());
}

}  // namespace
}  // namespace zorv::tstore
