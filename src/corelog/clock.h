#pragma once
// The wall clock of the file logger, injectable so that rate limits, file dates and line epochs
// can be tested at chosen instants.

#include <atomic>
#include <cstdint>
#include <memory>

namespace zorv::corelog {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
  virtual std::uint64_t epoch_secs() const = 0;
};

// The system's real-time clock. The returned clock is shared and lives for the whole process.
std::shared_ptr<const Clock> system_clock();

// A clock that reads what it was last set to. Safe to set from one thread while others read.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t secs = 0) : secs_(secs) {}
  std::uint64_t epoch_secs() const override { return secs_.load(std::memory_order_relaxed); }
  void set(std::uint64_t secs) { secs_.store(secs, std::memory_order_relaxed); }
  void advance(std::uint64_t secs) { secs_.fetch_add(secs, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> secs_;
};

struct MonthDay {
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// The UTC calendar month and day of an instant in epoch seconds.
MonthDay utc_month_day(std::uint64_t epoch_secs);

}  // namespace zorv::corelog
