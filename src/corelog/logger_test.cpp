/*
 * Runs the logger end to end against real files in a temporary directory. A test gets its settings
 * from Fixture, sends records through the log() helper and, in the usual pattern, calls shutdown()
 * so that the queue is drained before it reads the files back. Time stands still unless a test
 * sets the manual clock, which makes time stamps, file names and rate limits exact. Failures of
 * the writer arrive through the report callback rather than through log().
 */
#include "corelog/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "corelog/test_dir.h"

namespace zorv::corelog {
namespace {

using test_support::count_lines;
using test_support::read_file;
using test_support::TestDir;
using Kind = LoggerError::Kind;

constexpr std::uint64_t k2026_03_07 = 1'772'877'600;  // 2026-03-07 10:00:00 UTC

// A logger under a temporary root, on a manual clock, with its error lines collected.
struct Fixture {
  // Tests declare the logger after the fixture, so it is released before this directory is
  // removed.
  TestDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(k2026_03_07);
  std::shared_ptr<std::vector<std::string>> errors = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> errors_mu = std::make_shared<std::mutex>();

  LoggerConfig config() {
    LoggerConfig c;
    c.root = dir.path() + "/";
    c.clock = clock;
    // The callback runs on the writer thread, hence the mutex; it holds its own shared pointers,
    // so the list lives as long as the callback does.
    c.report = [errors = errors, mu = errors_mu](std::string_view line) {
      std::lock_guard lock(*mu);
      errors->emplace_back(line);
    };
    return c;
  }
  // Tests that send more records than the queue may hold pass WaitForRoom, since the default
  // policy would drop some and spoil their line counts.
  std::shared_ptr<Logger> make(LoggerConfig c, OverflowPolicy p = OverflowPolicy::DropWhenFull) {
    auto logger = Logger::with_overflow(std::move(c), p);
    EXPECT_TRUE(logger);
    return logger ? *logger : nullptr;
  }
};

// An epoch of 0 makes the logger stamp the record with its clock; any other value is written as
// given, as the 42 in the first test shows.
LogResult<> log(Logger& logger, std::string_view src, std::string_view content,
                std::uint8_t level = 10, std::uint32_t epoch = 0) {
  LogRecord record;
  record.src = src;
  record.content = content;
  record.epoch = epoch;
  record.level = level;
  return logger.log(record);
}

// Pins the line format: epoch, number, level, tags and content, separated by tabs. Line breaks in
// the content become [BR], with "\r\n" counting as one, and a tab becomes a space, so content
// can't add lines or columns. Spaces vanish from tags ("x y" gives "xy"), and a record without
// tags shows "-". The dots of a source turn into directories.
TEST(Logger, WritesFinishedLinesUnderTheSourceAndDate) {
  Fixture f;
  auto logger = f.make(f.config());
  ASSERT_TRUE(log(*logger, "zorv_embedder", "one\r\ntwo\nthree\rfour"));
  ASSERT_TRUE(log(*logger, "a.b.c", "tab\there", 254, 42));
  const std::vector<std::string> tags{"x y", "z"};
  LogRecord tagged;
  tagged.src = "a.b.c";
  tagged.tags = tags;
  tagged.content = "t";
  tagged.number = 7;
  tagged.level = 0;
  ASSERT_TRUE(logger->log(tagged));
  logger->shutdown();

  EXPECT_EQ(read_file(f.dir / "zorv_embedder/03-07.log"),
            "1772877600\t0\t10\t-\tone[BR]two[BR]three[BR]four\n");
  EXPECT_EQ(read_file(f.dir / "a/b/c/03-07.log"),
            "42\t0\t254\t-\ttab here\n"
            "1772877600\t7\t0\txy,z\tt\n");
  EXPECT_TRUE(f.errors->empty());
}

// The limit is inclusive: 2048 bytes pass and 2049 are refused at the call, leaving no line in the
// file.
TEST(Logger, MessageLimitIs2048Bytes) {
  Fixture f;
  auto logger = f.make(f.config());
  ASSERT_TRUE(log(*logger, "s", std::string(2048, 'a')));
  auto refused = log(*logger, "s", std::string(2049, 'b'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::MessageTooLarge);
  EXPECT_EQ(refused.error().len(), 2049u);
  EXPECT_EQ(refused.error().limit(), 2048u);
  logger->shutdown();
  const std::string text = read_file(f.dir / "s/03-07.log");
  EXPECT_EQ(count_lines(text), 1u);
  EXPECT_NE(text.find(std::string(2048, 'a')), std::string::npos);
}

// Four parts are one too many, while an empty part or a path-like name is invalid. The last check
// shows that a refused source leaves not even its first directory behind.
TEST(Logger, RefusesBadSources) {
  Fixture f;
  auto logger = f.make(f.config());
  EXPECT_EQ(log(*logger, "a.b.c.d", "x").error().kind(), Kind::SrcTooDeep);
  EXPECT_EQ(log(*logger, "a..b", "x").error().kind(), Kind::InvalidSrc);
  EXPECT_EQ(log(*logger, "../x", "x").error().kind(), Kind::InvalidSrc);
  logger->shutdown();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "a"));
}

// The bucket starts with 200 tokens and gains 100 a second, so the first three bursts get 200, 100
// and 100. The refusals at t0 + 2 make the third short second, which starts a 30 second ban up to
// t0 + 32. After it the bucket is full again, and the file holds 200 + 100 + 100 + 200 = 600
// lines.
TEST(Logger, RateLimitBansABusySource) {
  Fixture f;
  auto logger = f.make(f.config(), OverflowPolicy::WaitForRoom);
  const std::uint64_t t0 = k2026_03_07;
  const auto burst = [&](std::uint64_t t) {
    f.clock->set(t);
    int ok = 0;
    for (int i = 0; i < 1000; ++i) ok += log(*logger, "busy", "m") ? 1 : 0;
    return ok;
  };
  EXPECT_EQ(burst(t0), 200);
  EXPECT_EQ(burst(t0 + 1), 100);
  EXPECT_EQ(burst(t0 + 2), 100);
  EXPECT_EQ(burst(t0 + 31), 0);
  auto refused = log(*logger, "busy", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::RateLimited);
  EXPECT_EQ(burst(t0 + 32), 200);
  logger->shutdown();
  EXPECT_EQ(count_lines(read_file(f.dir / "busy/03-07.log")), 600u);
}

TEST(Logger, RateLimitingCanBeTurnedOff) {
  Fixture f;
  auto config = f.config();
  config.rate_limiting = false;
  auto logger = f.make(std::move(config), OverflowPolicy::WaitForRoom);
  // The clock stands still, so with limiting on only the first 200 of these would pass.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(log(*logger, "busy", "m"));
  logger->shutdown();
  EXPECT_EQ(count_lines(read_file(f.dir / "busy/03-07.log")), 1000u);
}

// The name holds month and day but no year, so the records of 2029 and 1970 end up in the same
// 01-01.log, in the order they were logged.
TEST(Logger, FileNameFollowsTheUtcDate) {
  Fixture f;
  auto logger = f.make(f.config());
  f.clock->set(1'861'919'999);  // 2028-12-31 23:59:59
  ASSERT_TRUE(log(*logger, "d", "last of 2028"));
  f.clock->set(1'861'920'000);  // 2029-01-01 00:00:00
  ASSERT_TRUE(log(*logger, "d", "first of 2029"));
  f.clock->set(0);  // a clock before 1970 reads 0
  ASSERT_TRUE(log(*logger, "d", "epoch"));
  logger->shutdown();
  EXPECT_EQ(read_file(f.dir / "d/12-31.log"), "1861919999\t0\t10\t-\tlast of 2028\n");
  EXPECT_EQ(read_file(f.dir / "d/01-01.log"),
            "1861920000\t0\t10\t-\tfirst of 2029\n0\t0\t10\t-\tepoch\n");
}

TEST(Logger, ShutdownDrainsAndLaterRecordsAreRefused) {
  Fixture f;
  auto logger = f.make(f.config());
  // 150 records stay below the burst of 200, so none is refused although the clock doesn't move.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(log(*logger, "s", std::to_string(i)));
  logger->shutdown();
  logger->shutdown();  // a second call does nothing
  EXPECT_EQ(log(*logger, "s", "late").error().kind(), Kind::AlreadyShutdown);
  EXPECT_EQ(count_lines(read_file(f.dir / "s/03-07.log")), 150u);
  EXPECT_EQ(logger->dropped_count(), 0u);
}

// No shutdown() here: leaving the inner scope releases the last pointer, and the line must be in
// the file by then.
TEST(Logger, ReleasingTheLastHolderDrains) {
  Fixture f;
  {
    auto logger = f.make(f.config());
    ASSERT_TRUE(log(*logger, "s", "kept"));
  }
  EXPECT_EQ(read_file(f.dir / "s/03-07.log"), "1772877600\t0\t10\t-\tkept\n");
}

TEST(Logger, WriteFailuresAreReportedAndTheWriterGoesOn) {
  // A regular file sits where the source needs its directory, so creating that directory fails on
  // the writer thread.
  Fixture f;
  { std::ofstream(f.dir / "blocked") << "not a directory"; }
  auto logger = f.make(f.config());
  ASSERT_TRUE(log(*logger, "blocked", "lost"));  // refused only later, by the file system
  ASSERT_TRUE(log(*logger, "fine", "kept"));
  logger->shutdown();
  EXPECT_EQ(read_file(f.dir / "fine/03-07.log"), "1772877600\t0\t10\t-\tkept\n");
  // The list is read without its mutex, so this has to come after shutdown().
  ASSERT_EQ(f.errors->size(), 1u);
  EXPECT_TRUE(f.errors->front().starts_with("zorv-logger: write failed")) << f.errors->front();
  EXPECT_TRUE(f.errors->front().ends_with("\n"));
  EXPECT_NE(f.errors->front().find(f.dir / "blocked/03-07.log"), std::string::npos);
}

// Stalls the writer inside its error report so that nothing leaves the queue. Of the six records
// that follow, 0 to 3 fill the four places, while 4 and 5 are dropped; log() still returns success
// for those two, and only dropped_count() tells. The promises are declared before the logger
// because the callback refers to them.
TEST(Logger, FullQueueDropsWithoutWaiting) {
  Fixture f;
  { std::ofstream(f.dir / "blocked") << "not a directory"; }
  std::promise<void> writer_stalled;
  std::promise<void> release;
  auto config = f.config();
  config.queue_capacity = 4;
  config.report = [&, released = release.get_future().share()](std::string_view) {
    // A promise can be set only once, so exactly one write may fail in this test.
    writer_stalled.set_value();
    released.wait();  // holds the writer thread inside its error report
  };
  auto logger = f.make(std::move(config));
  ASSERT_TRUE(log(*logger, "blocked", "fails and stalls the writer"));
  // Once the writer is in its report, the failing record no longer takes up a place in the queue.
  writer_stalled.get_future().wait();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(log(*logger, "s", std::to_string(i)));
  EXPECT_EQ(logger->dropped_count(), 2u);
  // Must come before shutdown(), which would otherwise wait for a writer that can't go on.
  release.set_value();
  logger->shutdown();
  const std::string text = read_file(f.dir / "s/03-07.log");
  EXPECT_EQ(count_lines(text), 4u);
  EXPECT_NE(text.find("\t3\n"), std::string::npos);
  EXPECT_EQ(text.find("\t4\n"), std::string::npos);
}

TEST(Logger, BuffersAreFlushedWithoutShutdown) {
  Fixture f;
  auto config = f.config();
  config.flush_interval = std::chrono::milliseconds(1);
  auto logger = f.make(std::move(config));
  ASSERT_TRUE(log(*logger, "s", "soon on disk"));
  const std::string path = f.dir / "s/03-07.log";
  // The flush happens on the writer thread at no exact moment, so the test polls; until the file
  // exists, read_file returns "<missing>", which keeps the loop going too.
  while (read_file(path) != "1772877600\t0\t10\t-\tsoon on disk\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Logger, WriterThreadIsNamed) {
  Fixture f;
  auto logger = f.make(f.config());
  int named = 0;
  // Linux lists each thread of the process here, and its comm file holds the thread name followed
  // by a newline.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    named += read_file(task.path() / "comm") == "zorv-logger\n" ? 1 : 0;
  }
  EXPECT_GE(named, 1);
}

// Four threads share two sources, so each file gets 2 x 5,000 = 10,000 lines. The 20,000 records
// far exceed the 128 places in the queue, so the count holds only if waiting callers lose nothing.
TEST(Logger, ManyThreadsAtOnce) {
  Fixture f;
  auto config = f.config();
  config.rate_limiting = false;
  config.queue_capacity = 128;  // small, so that callers wait for room
  auto logger = f.make(std::move(config), OverflowPolicy::WaitForRoom);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string src = "t" + std::to_string(t % 2);
      for (int i = 0; i < 5'000; ++i) ASSERT_TRUE(log(*logger, src, "m"));
    });
  }
  for (auto& t : threads) t.join();
  logger->shutdown();
  EXPECT_EQ(count_lines(read_file(f.dir / "t0/03-07.log")), 10'000u);
  EXPECT_EQ(count_lines(read_file(f.dir / "t1/03-07.log")), 10'000u);
}

}  // namespace
}  // namespace zorv::corelog
