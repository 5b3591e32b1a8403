#include "corelog/writer_loop.h"

#include <exception>
#include <string>
#include <vector>

namespace zorv::corelog {
namespace {

constexpr std::string_view kWriteFailed = "zorv-logger: write failed: ";
constexpr std::string_view kDrainFailed = "zorv-logger: write failed during drain: ";

void report_failure(const ErrorReporter& report, std::string_view prefix, std::string_view what) {
  std::string line(prefix);
  line += what;
  line += '\n';
  report(line);
}

// Writes one record, reporting a failure.
void write_one(WriterState& state, const WriterRecord& record, const ErrorReporter& report,
               std::string_view prefix) {
  try {
    auto st = state.write_record(record.path(), record.line());
    if (!st) report_failure(report, prefix, st.error().message());
  } catch (const std::exception& e) {
    report_failure(report, prefix, e.what());
  }
}

void finish(WriterState& state, const ErrorReporter& report, std::string_view prefix) {
  if (auto st = state.flush_all(); !st) report_failure(report, prefix, st.error().message());
  if (state.limits().fsync) {
    if (auto st = state.fsync_all(); !st) report_failure(report, prefix, st.error().message());
  }
}

// Shutdown: writes what is already queued, flushes, then acknowledges this and every other
// shutdown request found in the queue.
void drain_and_finish(Channel& channel, WriterState& state, const ErrorReporter& report,
                      std::promise<void> reply) {
  std::vector<std::promise<void>> replies;
  replies.push_back(std::move(reply));
  WriterMsg msg;
  while (channel.try_recv(msg)) {
    if (auto* record = std::get_if<WriterRecord>(&msg)) {
      write_one(state, *record, report, kDrainFailed);
    } else {
      replies.push_back(std::move(std::get<WriterShutdown>(msg).reply));
    }
  }
  finish(state, report, kDrainFailed);
  for (auto& r : replies) r.set_value();
}

// Writes a record, or carries out a shutdown; false when the writer must end.
bool handle(Channel& channel, WriterState& state, const ErrorReporter& report, WriterMsg& msg) {
  if (auto* shutdown = std::get_if<WriterShutdown>(&msg)) {
    drain_and_finish(channel, state, report, std::move(shutdown->reply));
    return false;
  }
  write_one(state, std::get<WriterRecord>(msg), report, kWriteFailed);
  return true;
}

}  // namespace

void run_writer(Channel& channel, WriterState& state, std::chrono::milliseconds flush_interval,
                const ErrorReporter& report) {
  using Clock = std::chrono::steady_clock;
  auto next_flush = Clock::now() + flush_interval;
  WriterMsg msg;
  while (true) {
    const auto status = channel.recv_until(msg, next_flush);
    if (status == Channel::RecvStatus::Closed) {
      finish(state, report, kWriteFailed);
      return;
    }
    if (status == Channel::RecvStatus::Message && !handle(channel, state, report, msg)) return;
    if (Clock::now() < next_flush) continue;
    // Flush time: first take in what is already queued (bounded, so that a steady stream cannot
    // hold the flush back), then write every buffer out. What fails to be written stays
    // buffered and is tried again.
    for (std::size_t n = channel.capacity(); n > 0 && channel.try_recv(msg); --n) {
      if (!handle(channel, state, report, msg)) return;
    }
    (void)state.flush_all();
    next_flush = Clock::now() + flush_interval;
  }
}

}  // namespace zorv::corelog
