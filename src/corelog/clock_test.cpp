#include "corelog/clock.h"

#include <gtest/gtest.h>

namespace zorv::corelog {
namespace {

TEST(UtcMonthDay, CalendarDates) {
  struct Case {
    std::uint64_t secs;
    unsigned month, day;
  } cases[] = {
      {0, 1, 1},                // 1970-01-01, also what a clock before 1970 reads
      {951'868'800, 3, 1},      // 2000-03-01, after a leap day of a century year
      {1'709'208'000, 2, 29},   // 2024-02-29 12:00
      {1'772'877'600, 3, 7},    // 2026-03-07 10:00
      {1'861'919'999, 12, 31},  // 2028-12-31 23:59:59
      {1'861'920'000, 1, 1},    // 2029-01-01 00:00:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    const MonthDay d = utc_month_day(c.secs);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
  }
}

TEST(SystemClock, ReadsAfter2020) {
  EXPECT_GT(system_clock()->epoch_secs(), 1'577'836'800u);
}

}  // namespace
}  // namespace zorv::corelog
