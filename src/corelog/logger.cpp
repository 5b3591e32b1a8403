#include "corelog/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <new>
#include <string>
#include <system_error>

#include "corelog/log_line.h"

namespace zorv::corelog {
namespace {

void write_to_stderr(std::string_view line) {
  // One write per line keeps lines whole when other threads write to standard error too.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(LoggerConfig config, OverflowPolicy overflow)
    : config_(std::move(config)), overflow_(overflow), limiter_(config_.rate_limit) {
  if (!config_.clock) config_.clock = system_clock();
  if (!config_.report) config_.report = write_to_stderr;
  while (config_.root.size() > 1 && config_.root.back() == '/') config_.root.pop_back();
}

// Sets the sender and the writer thread up before any other thread can see the logger: no locks.
LogResult<std::shared_ptr<Logger>> Logger::with_overflow(
    LoggerConfig config, OverflowPolicy overflow) NO_THREAD_SAFETY_ANALYSIS {
  try {
    std::shared_ptr<Logger> logger(new Logger(std::move(config), overflow));
    // Lines only need to reach their files within a flush interval, so the writer is woken for
    // batches of records rather than for each one; a quiet writer takes in stragglers at its
    // next flush tick.
    const std::size_t capacity = logger->config_.queue_capacity;
    auto channel = std::make_shared<Channel>(capacity, std::min<std::size_t>(1'024, capacity / 8));
    auto state = std::make_unique<WriterState>(logger->config_.writer);
    logger->sender_ = std::make_shared<Sender>(channel);
    try {
      logger->writer_.emplace([channel, state = std::move(state),
                               interval = logger->config_.flush_interval,
                               report = logger->config_.report] {
        try {
          run_writer(*channel, *state, interval, report);
        } catch (const std::exception& e) {
          // Only an allocation failure gets here; later records are dropped, and a pending
          // shutdown request sees its promise broken.
          report(std::string("zorv-logger: writer stopped: ") + e.what() + "\n");
        }
        channel->close_receiver();
      });
      pthread_setname_np(logger->writer_->native_handle(), "zorv-logger");
    } catch (...) {
      logger->sender_.reset();  // nobody would drain a shutdown request
      throw;
    }
    return logger;
  } catch (const std::system_error& e) {
    return std::unexpected(LoggerError::io("start writer thread", e.code()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(LoggerError::io_errno("allocate logger", ENOMEM));
  }
}

Logger::~Logger() {
  shutdown();
}

LogResult<> Logger::log(const LogRecord& record) {
  if (shut_down_.load(std::memory_order_acquire)) {
    return std::unexpected(LoggerError::already_shutdown());
  }
  if (record.content.size() > config_.max_message_len) {
    return std::unexpected(
        LoggerError::message_too_large(record.content.size(), config_.max_message_len));
  }
  const std::uint64_t now = config_.clock->epoch_secs();
  if (config_.rate_limiting) {
    MutexLock lock(limiter_mu_);
    if (auto st = limiter_.check(record.src, now); !st) return st;
  }
  try {
    WriterRecord out;
    out.data.reserve(config_.root.size() + record.src.size() + record.content.size() + 64);
    if (auto st = append_source_path(out.data, config_.root, record.src, utc_month_day(now)); !st) {
      return st;
    }
    out.path_len = out.data.size();
    append_line(out.data, record.epoch != 0 ? record.epoch : now, record.number, record.level,
                record.tags, record.content);

    std::shared_ptr<Sender> sender;
    {
      MutexLock lock(sender_mu_);
      sender = sender_;
    }
    if (!sender) return std::unexpected(LoggerError::channel_closed());
    WriterMsg msg(std::move(out));
    const bool queued =
        overflow_ == OverflowPolicy::DropWhenFull ? sender->try_send(msg) : sender->send(msg);
    if (!queued) dropped_.fetch_add(1, std::memory_order_relaxed);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(LoggerError::io_errno("format log record", ENOMEM));
  }
}

void Logger::shutdown() {
  bool expected = false;
  if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::shared_ptr<Sender> sender;
  {
    MutexLock lock(sender_mu_);
    sender = std::move(sender_);
  }
  if (sender) {
    std::promise<void> reply;
    auto acknowledged = reply.get_future();
    WriterMsg msg(WriterShutdown{std::move(reply)});
    const bool sent = sender->send(msg);
    sender.reset();
    // An abnormally ended writer breaks the promise, which also ends the wait.
    if (sent) acknowledged.wait();
  }
  std::optional<std::thread> writer;
  {
    MutexLock lock(writer_mu_);
    writer.swap(writer_);
  }
  if (writer && writer->joinable()) writer->join();
}

}  // namespace zorv::corelog
