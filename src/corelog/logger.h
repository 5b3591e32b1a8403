#pragma once
// The file logger: turns records into finished lines on the caller's thread, applies a
// per-source rate limit and hands the lines to one writer thread ("zorv-logger") through a
// bounded queue. The writer appends each line to root/<src parts>/MM-DD.log and rotates by size.
//
// Thread safety: `log`, `shutdown` and the accessors may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "corelog/channel.h"
#include "corelog/clock.h"
#include "corelog/logger_error.h"
#include "corelog/rate_limiter.h"
#include "corelog/writer_loop.h"
#include "corelog/writer_state.h"

namespace zorv::corelog {

struct LoggerConfig {
  std::string root;  // directory under which the per-source directories are made
  RateLimitConfig rate_limit;
  bool rate_limiting = true;
  std::size_t queue_capacity = 100'000;
  std::chrono::milliseconds flush_interval{100};
  WriterLimits writer;
  std::size_t max_message_len = 2'048;
  std::shared_ptr<const Clock> clock;  // null: the system clock
  ErrorReporter report;                // null: standard error
};

enum class OverflowPolicy : std::uint8_t {
  DropWhenFull,  // `log` never waits; a record that finds the queue full is dropped
  WaitForRoom,   // `log` waits for a free slot
};

struct LogRecord {
  std::string_view src;               // one to three "."-separated parts: the file
  std::span<const std::string> tags;  // written joined by ",", or "-" when empty
  std::string_view content;           // the message
  std::uint32_t number = 0;           // written as the line's second column
  std::uint32_t epoch = 0;            // seconds since 1970; 0 = now
  std::uint8_t level = 0;
};

// The shutdown of a log sink: stop accepting, drain what was accepted, end the writer.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Returns once everything accepted before has been written. A second call does nothing.
  virtual void shutdown() = 0;
};

class Logger final : public LogSink {
 public:
  // Creates the logger, its queue (all slots allocated) and its writer thread. Fails with Io when
  // the thread cannot be started.
  static LogResult<std::shared_ptr<Logger>> with_overflow(LoggerConfig config,
                                                          OverflowPolicy overflow);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() override;

  // Formats the record and queues it for the writer, or refuses it. Under DropWhenFull it never
  // waits; a record dropped for want of room still counts as accepted (see dropped_count).
  LogResult<> log(const LogRecord& record);

  void shutdown() override;

  // Records accepted by `log` but dropped because the queue was full or the writer was gone.
  std::uint64_t dropped_count() const { return dropped_.load(std::memory_order_relaxed); }
  const Clock& clock() const { return *config_.clock; }
  const LoggerConfig& config() const { return config_; }

 private:
  Logger(LoggerConfig config, OverflowPolicy overflow);

  LoggerConfig config_;
  const OverflowPolicy overflow_;
  std::atomic<bool> shut_down_{false};

  Mutex sender_mu_;
  std::shared_ptr<Sender> sender_ GUARDED_BY(sender_mu_);  // null once shut down

  Mutex writer_mu_;
  std::optional<std::thread> writer_ GUARDED_BY(writer_mu_);

  Mutex limiter_mu_;
  RateLimiter limiter_ GUARDED_BY(limiter_mu_);

  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zorv::corelog
