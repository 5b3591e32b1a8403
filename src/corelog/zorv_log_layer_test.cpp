/*
 * Sends events through real spdlog loggers that share two sinks, the layer under test and a string
 * stream acting as console. The fixture's manual clock fixes both the timestamp column and the
 * file name, so whole files can be compared. Files are read only after the logger's shutdown has
 * written them out.
 */
#include "corelog/zorv_log_layer.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "corelog/test_dir.h"

namespace zorv::corelog {
namespace {

using test_support::read_file;
using test_support::TestDir;

constexpr std::uint64_t kNow = 1'772'877'600;  // 2026-03-07 10:00:00 UTC

struct Fixture {
  TestDir dir;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ZorvLogLayer> layer;
  std::ostringstream console;
  spdlog::sink_ptr console_sink = std::make_shared<spdlog::sinks::ostream_sink_st>(console);

  Fixture() {
    LoggerConfig config;
    config.root = dir.path();
    config.clock = std::make_shared<ManualClock>(kNow);
    logger = *Logger::with_overflow(std::move(config), OverflowPolicy::DropWhenFull);
    layer = std::make_shared<ZorvLogLayer>(logger);
    console_sink->set_pattern("%v");
  }
  std::shared_ptr<spdlog::logger> target(std::string name) {
    // The layer comes before the console sink, so a refusal that stopped the event would show as a
    // missing console line.
    auto l = std::make_shared<spdlog::logger>(std::move(name),
                                              spdlog::sinks_init_list{layer, console_sink});
    // A new spdlog logger starts at info and would drop trace and debug events before they reach a
    // sink.
    l->set_level(spdlog::level::trace);
    return l;
  }
};

TEST(ZorvLogLayer, LevelNumbers) {
  struct Case {
    spdlog::level::level_enum level;
    unsigned number;
  } cases[] = {
      {spdlog::level::trace, 0}, {spdlog::level::debug, 0}, {spdlog::level::info, 10},
      {spdlog::level::warn, 30}, {spdlog::level::err, 254}, {spdlog::level::critical, 254},
  };
  for (const auto& c : cases) EXPECT_EQ(level_number(c.level), c.number) << c.level;
}

TEST(ZorvLogLayer, FilesEventsUnderTheirTarget) {
  Fixture f;
  f.target("log")->info("from log");
  f.target("")->warn("from nowhere");
  f.target("zorv_embedder_lib::api")->trace("t {}", 1);
  f.target("zorv_embedder_lib::api")->debug("d");
  // The dot in the target becomes a directory level, giving zorv_embedder/proc, while "::" stays
  // part of the directory name.
  f.target("zorv_embedder.proc")->error("e");
  f.logger->shutdown();
  EXPECT_EQ(read_file(f.dir / "zorv_embedder/03-07.log"),
            "1772877600\t0\t10\t-\tfrom log\n1772877600\t0\t30\t-\tfrom nowhere\n");
  EXPECT_EQ(read_file(f.dir / "zorv_embedder_lib::api/03-07.log"),
            "1772877600\t0\t0\t-\tt 1\n1772877600\t0\t0\t-\td\n");
  EXPECT_EQ(read_file(f.dir / "zorv_embedder/proc/03-07.log"), "1772877600\t0\t254\t-\te\n");
}

TEST(ZorvLogLayer, RefusedEventsStillReachTheConsole) {
  Fixture f;
  auto l = f.target("big");
  l->info(std::string(2048, 'a'));
  // One byte over the longest accepted message: the 2048 bytes before it are filed, these are not.
  l->info(std::string(2049, 'b'));
  l->info("");  // an empty message is still a line
  f.logger->shutdown();
  // The file logger has ended, so this line can appear on the console only.
  l->info("after shutdown");
  EXPECT_EQ(read_file(f.dir / "big/03-07.log"),
            "1772877600\t0\t10\t-\t" + std::string(2048, 'a') + "\n1772877600\t0\t10\t-\t\n");
  EXPECT_EQ(f.console.str(),
            std::string(2048, 'a') + "\n" + std::string(2049, 'b') + "\n\nafter shutdown\n");
}

}  // namespace
}  // namespace zorv::corelog
