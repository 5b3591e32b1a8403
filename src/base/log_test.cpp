/*
 * Checks filter parsing and level lookup as pure functions, without creating loggers or touching
 * the shared registry.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace zorv::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LongestPrefixWins) {
  // The bare "info" has an empty target and so catches zorv::server, which the two longer prefixes
  // do not match.
  auto filter = parse_filter("info,zorv::embedder=warn,zorv::embedder::storage=debug");
  ASSERT_TRUE(filter);
  struct Case {
    const char* target;
    level_enum level;
  } cases[] = {
      {"zorv::server", spdlog::level::info},
      {"zorv::embedder::api", spdlog::level::warn},
      {"zorv::embedder::storage", spdlog::level::debug},
      {"zorv::embedder::storage::kvs", spdlog::level::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(level_for(*filter, c.target), c.level);
  }
}

TEST(LogFilter, MalformedFiltersAreRejected) {
  // "a b" has no '=' and is no level, and the blank inside keeps it from being a bare target.
  for (const char* text : {"", "x=loud", "=debug", " , ", "a b"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_filter(text));
  }
}

TEST(LogFilter, TargetsWithoutDirectiveAreOff) {
  auto filter = parse_filter("zorv::server=trace");
  ASSERT_TRUE(filter);
  EXPECT_EQ(level_for(*filter, "zorv::server"), spdlog::level::trace);
  // There is no bare level here to act as a default.
  EXPECT_EQ(level_for(*filter, "other"), spdlog::level::off);
}

}  // namespace
}  // namespace zorv::log
