/*
 * Drives the writer's file table against real files in temporary directories: buffering, eviction,
 * rotation and recovery from failures. The failure tests share one pattern, in which a bad path is
 * mixed with a good one and only the bad path's records may be lost. Since writes are buffered,
 * what a test reads from disk before a flush is itself part of what it checks.
 */
#include "corelog/writer_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corelog/test_dir.h"

namespace zorv::corelog {
namespace {

using test_support::exists;
using test_support::read_file;
using test_support::TestDir;

// The other limits keep their defaults, among them the eight rotated copies that the rotation test
// counts on.
WriterLimits limits_with_rotate_size(std::uint64_t size) {
  WriterLimits limits;
  limits.rotate_size = size;
  return limits;
}

TEST(WriterState, CreatesDirectoriesAndAppends) {
  TestDir dir;
  const std::string path = dir / "a/b/c/03-07.log";
  {
    std::ofstream(path + ".seed");  // unrelated file, to show nothing else is touched
  }
  WriterState state;
  ASSERT_TRUE(state.write_record(path, "one\n"));
  ASSERT_TRUE(state.write_record(path, "two\n"));
  // Eight bytes are far below the default buffer size, so nothing has reached the file yet.
  EXPECT_EQ(read_file(path), "");  // still buffered
  ASSERT_TRUE(state.flush_all());
  EXPECT_EQ(read_file(path), "one\ntwo\n");

  WriterState reopened;  // appends after what is on disk
  ASSERT_TRUE(reopened.write_record(path, "three\n"));
  ASSERT_TRUE(reopened.flush_all());
  EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
}

TEST(WriterState, ClosesTheLeastRecentlyUsedFileBeyond128) {
  TestDir dir;
  WriterState state;
  const auto path = [&](int i) { return dir / ("f" + std::to_string(i) + ".log"); };
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(state.write_record(path(i), "line\n"));
  // Without this call f0 would be the oldest and would be evicted in place of f1.
  state.touch(path(0));  // f1 is now the least recently used
  // The 129th file goes over the default limit of 128 and forces exactly one eviction.
  ASSERT_TRUE(state.write_record(path(128), "line\n"));

  EXPECT_EQ(state.open_file_count(), 128u);
  EXPECT_FALSE(state.is_open(path(1)));
  EXPECT_TRUE(state.is_open(path(0)));
  EXPECT_EQ(read_file(path(1)), "line\n");  // flushed when closed
  EXPECT_EQ(read_file(path(2)), "");        // still open and buffered
}

TEST(WriterState, RotatesAndKeepsEightFiles) {
  TestDir dir;
  const std::string path = dir / "x/01-01.log";
  WriterState state(limits_with_rotate_size(9));
  // Each record (9 bytes) reaches the limit, so each one ends up in a rotated file of its own.
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(state.write_record(path, "record-" + std::to_string(i) + "\n"));
    EXPECT_FALSE(state.is_open(path));
    EXPECT_FALSE(exists(path));
    // No flush is needed before reading, because rotation closes the file and so writes its buffer
    // out.
    EXPECT_EQ(read_file(rotated_path(path, 1)), "record-" + std::to_string(i) + "\n");
  }
  // The ninth rotation deleted the oldest: .8 holds record 2, record 1 is gone.
  for (int n = 1; n <= 8; ++n) {
    // The newest copy has the lowest number: .1 holds record 9 and .8 holds record 2.
    EXPECT_EQ(read_file(rotated_path(path, static_cast<std::size_t>(n))),
              "record-" + std::to_string(10 - n) + "\n");
  }
  EXPECT_FALSE(exists(rotated_path(path, 9)));
  ASSERT_TRUE(state.write_record(path, "a\n"));  // below the limit: a new file
  ASSERT_TRUE(state.flush_all());
  EXPECT_EQ(read_file(path), "a\n");
}

TEST(WriterState, RotationCountsTheSizeAlreadyOnDisk) {
  TestDir dir;
  const std::string path = dir / "01-01.log";
  { std::ofstream(path) << "12345678"; }
  // The 8 bytes already on disk plus the 2 written make 10, which just reaches the limit. If only
  // new bytes counted, no rotation would happen.
  WriterState state(limits_with_rotate_size(10));
  ASSERT_TRUE(state.write_record(path, "ab"));
  EXPECT_EQ(read_file(rotated_path(path, 1)), "12345678ab");
}

TEST(WriterState, DeletedFileIsCreatedAgain) {
  TestDir dir;
  const std::string path = dir / "s/01-01.log";
  WriterState state;
  ASSERT_TRUE(state.write_record(path, "before\n"));
  ASSERT_TRUE(state.flush_all());
  // The state still has the file open at this point, so the next write has to notice the loss and
  // create both directory and file again.
  std::filesystem::remove_all(dir / "s");
  ASSERT_TRUE(state.write_record(path, "after\n"));
  ASSERT_TRUE(state.flush_all());
  EXPECT_EQ(read_file(path), "after\n");
}

TEST(WriterState, FailedOpenCostsOnlyThatRecord) {
  TestDir dir;
  { std::ofstream(dir / "blocked") << "a file where a directory should be"; }
  // A regular file stands where the parent directory should be, so the directory cannot be created
  // and the open fails.
  const std::string bad = dir / "blocked/01-01.log";
  const std::string good = dir / "ok/01-01.log";
  WriterState state;
  auto st = state.write_record(bad, "lost\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), LoggerError::Kind::Io);
  // The message must name the path, so that a reported failure can be traced to its file.
  EXPECT_NE(st.error().message().find(bad), std::string::npos) << st.error().message();
  ASSERT_TRUE(state.write_record(good, "kept\n"));

  std::filesystem::remove(dir / "blocked");  // the next record for the path tries again
  ASSERT_TRUE(state.write_record(bad, "written\n"));
  ASSERT_TRUE(state.flush_all());
  EXPECT_EQ(read_file(good), "kept\n");
  EXPECT_EQ(read_file(bad), "written\n");
}

TEST(WriterState, FullDiskCostsOnlyTheRecordsConcerned) {
  TestDir dir;
  std::filesystem::create_directories(dir / "full");
  const std::string full = dir / "full/01-01.log";
  // Opening through the link succeeds, so the error comes from writing and not from opening.
  std::filesystem::create_symlink("/dev/full", full);  // every write fails with ENOSPC
  const std::string good = dir / "ok/01-01.log";
  WriterLimits limits;
  // Smaller than the 13 bytes of the first record, so the write reaches the device at once and its
  // error is returned by that very call.
  limits.buffer_size = 8;
  WriterState state(limits);
  auto st = state.write_record(full, "does not fit\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::errc::no_space_on_device);
  ASSERT_TRUE(state.write_record(good, "kept\n"));
  EXPECT_FALSE(state.write_record(full, "also lost\n"));
  ASSERT_TRUE(state.write_record(good, "kept too\n"));
  // There was no flush: "kept\n" fits into the 8-byte buffer, but the next 9 bytes do not, which
  // pushes both lines out.
  EXPECT_EQ(read_file(good), "kept\nkept too\n");
}

// Runs `body` in a child process without root's privilege to ignore permissions; the child's
// exit status reports the outcome.
void expect_in_unprivileged_child(const std::string& dir, void (*body)(const std::string&)) {
  // A separate process is used because giving up root cannot be undone, and the remaining tests
  // should keep their privileges.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, since after setuid the process would no longer have the right to
    // do so. Exit status 3 means that the privileges could not be dropped.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    body(dir);
    // _Exit skips destructors and exit handlers, so the child does not clean up objects it shares
    // by copy with the parent, such as the temporary directory.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False when the child was killed by a signal, in which case it has no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WriterState, ReadOnlyDirectoryCostsOnlyItsRecords) {
  TestDir dir;
  std::filesystem::create_directories(dir / "ro");
  std::filesystem::create_directories(dir / "rw");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "ro").c_str(), 0555);
  ::chmod((dir / "rw").c_str(), 0777);
  // The lambda captures nothing, as it must convert to a plain function pointer; the directory
  // therefore arrives as an argument. Each check has its own exit status, 4 to 7, which tells the
  // parent which step failed.
  expect_in_unprivileged_child(dir.path(), [](const std::string& root) {
    WriterState state;
    auto st = state.write_record(root + "/ro/01-01.log", "lost\n");
    if (st || st.error().code() != std::errc::permission_denied) std::_Exit(4);
    if (!state.write_record(root + "/rw/01-01.log", "kept\n")) std::_Exit(5);
    if (!state.flush_all()) std::_Exit(6);
    if (read_file(root + "/rw/01-01.log") != "kept\n") std::_Exit(7);
  });
}

}  // namespace
}  // namespace zorv::corelog
