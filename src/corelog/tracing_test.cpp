/*
 * Checks the start-up helpers for the log root, the filter and the fixed configuration one by one,
 * then runs the whole pipeline once in a temporary home. That last test installs the pipeline,
 * logs through the facade and through spdlog's default logger, and reads the files back after
 * shutdown. Because installation is process-wide and happens once, every check that needs a live
 * pipeline sits in that single test.
 */
#include "corelog/tracing.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "corelog/test_dir.h"

namespace zorv::corelog {
namespace {

using test_support::read_file;
using test_support::TestDir;

TEST(Tracing, LogRoot) {
  EXPECT_EQ(resolve_log_root(std::string("/home/u")), "/home/u/zorv/var/logs");
  EXPECT_EQ(resolve_log_root(std::string("/home/u/")), "/home/u/zorv/var/logs");
  EXPECT_EQ(resolve_log_root(std::string("/")), "/zorv/var/logs");
  const passwd* pw = ::getpwuid(::getuid());
  const std::string db_home =
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0' ? pw->pw_dir : "/tmp";
  // Passing the user database's directory explicitly must give the same root as an unset or empty
  // home, so the test holds for whichever account runs it.
  const std::string expected = resolve_log_root(db_home);
  EXPECT_EQ(resolve_log_root(std::nullopt), expected);
  EXPECT_EQ(resolve_log_root(std::string()), expected);
}

TEST(Tracing, FilterFallsBackToInfo) {
  const std::vector<log::Directive> info{{"", spdlog::level::info}};
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("x=loud"),
        std::optional<std::string>(""), std::optional<std::string>("debug,\xff=trace")}) {
    // An unknown level, an empty text and a byte that no UTF-8 text can contain each give the
    // default. In the last input the valid "debug" part is dropped too, since a filter is taken
    // whole or not at all.
    auto filter = tracing_filter(text);
    ASSERT_EQ(filter.size(), 1u);
    EXPECT_EQ(filter[0].target, "");
    EXPECT_EQ(filter[0].level, spdlog::level::info);
  }
  auto filter = tracing_filter(std::string("warn,zorv::x=debug"));
  ASSERT_EQ(filter.size(), 2u);
  EXPECT_EQ(filter[1].target, "zorv::x");
  EXPECT_EQ(filter[1].level, spdlog::level::debug);
}

TEST(Tracing, FixedConfiguration) {
  const LoggerConfig c = file_logger_config("/r");
  EXPECT_EQ(c.root, "/r");
  EXPECT_EQ(c.rate_limit.refill_per_sec, 100.0);
  EXPECT_EQ(c.rate_limit.burst, 200.0);
  EXPECT_EQ(c.rate_limit.grace_secs, 3u);
  EXPECT_EQ(c.rate_limit.ban_secs, 30u);
  EXPECT_EQ(c.rate_limit.max_sources, 4'096u);
  EXPECT_TRUE(c.rate_limiting);
  EXPECT_EQ(c.queue_capacity, 100'000u);
  EXPECT_EQ(c.flush_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(c.writer.buffer_size, 262'144u);
  EXPECT_EQ(c.writer.max_open_files, 128u);
  EXPECT_EQ(c.writer.rotate_size, 268'435'456u);
  EXPECT_EQ(c.writer.keep_rotated, 8u);
  EXPECT_FALSE(c.writer.fsync);
  EXPECT_EQ(c.max_message_len, 2'048u);
}

// The only test that installs the process-wide pipeline.
TEST(Tracing, InstallsOnceAndFilesAdmittedEvents) {
  TestDir home;
  auto st = init_tracing(TracingOptions{
      .filter = "info,zorv::corelog::test=debug", .no_color = true, .home = home.path()});
  ASSERT_TRUE(st) << st.error().chain();

  // The tab would read as a column separator in the file, so the stored line is expected to have a
  // space in its place.
  log::get("zorv::corelog::test")->debug("admitted\tdebug");
  log::get("zorv::corelog::other")->debug("filtered out");
  log::get("zorv::corelog::other")->warn("warned");
  spdlog::info("through the default logger");

  TracingOptions second;
  // Keeps the second attempt inside the temporary directory as well, whatever it does before it is
  // refused.
  second.home = home.path();
  auto again = init_tracing(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "failed to set global default subscriber");

  // Lines are buffered, so the files can be compared only after shutdown has written them out.
  shutdown_tracing();
  const std::string root = home.path() + "/zorv/var/logs";
  // The pipeline runs on the real clock, so the file's name is not known beforehand. Any count
  // other than one comes back as text such as "<2>", which shows up in the failed comparison.
  const auto only_file = [](const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    return files.size() == 1 ? read_file(files[0]) : "<" + std::to_string(files.size()) + ">";
  };
  // Drops the changing timestamp and keeps the rest from the first tab on. Without a tab, find
  // gives npos, and the min turns that into an empty result where substr would throw.
  const auto columns_after_epoch = [](const std::string& text) {
    return text.substr(std::min(text.find('\t'), text.size()));
  };
  EXPECT_EQ(columns_after_epoch(only_file(root + "/zorv::corelog::test")),
            "\t0\t0\t-\tadmitted debug\n");
  // The single line also proves that the debug event of this target was held back by the general
  // info level.
  EXPECT_EQ(columns_after_epoch(only_file(root + "/zorv::corelog::other")), "\t0\t30\t-\twarned\n");
  EXPECT_EQ(columns_after_epoch(only_file(root + "/zorv_embedder")),
            "\t0\t10\t-\tthrough the default logger\n");
}

}  // namespace
}  // namespace zorv::corelog
