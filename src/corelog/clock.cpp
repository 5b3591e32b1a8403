/*
 * Supplies one process-wide real-time clock and turns epoch seconds into a UTC month and day by
 * integer arithmetic alone, without time zone data.
 */
#include "corelog/clock.h"

#include <chrono>

namespace zorv::corelog {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t epoch_secs() const override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

MonthDay utc_month_day(std::uint64_t epoch_secs) {
  // Civil date from a day count (proleptic Gregorian calendar), in 400-year eras from 0000-03-01.
  const std::uint64_t days = epoch_secs / 86'400 + 719'468;
  // For 951'868'800 the day count is 730'485, exactly 5 eras, so the remainders below are 0 and
  // the result is March 1.
  const std::uint64_t era = days / 146'097;
  const std::uint64_t day_of_era = days - era * 146'097;
  // The corrections take out leap days: the era's last day, 146'096, gives 145'999 / 365 = 399 and
  // not 400.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // March = 0
  MonthDay out;
  out.day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  // Years start in March here, so 10 and 11 are January and February.
  out.month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return out;
}

}  // namespace zorv::corelog
