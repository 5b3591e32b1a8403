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

// Writes one record; false when it failed (and was reported).
bool write_one(WriterState& state, const WriterRecord& record, const ErrorReporter& report,
               std::string_view prefix) {
  try {
    auto st = state.write_record(record.path(), record.line());
    if (st) return true;
    report_failure(report, prefix, st.error().message());
  } catch (const std::exception& e) {
    report_failure(report, prefix, e.what());
  }
  return false;
}

void finish(WriterState& state, const ErrorReporter& report, std::string_view prefix) {
  if (auto st = state.flush_all(); !st) report_failure(report, prefix, st.error().message());
  if (state.limits().fsync) {
    if (auto st = state.fsync_all(); !st) report_failure(report, prefix, st.error().message());
  }
}

}  // namespace

void run_writer(Channel& channel, WriterState& state, std::chrono::milliseconds flush_interval,
                const ErrorReporter& report) {
  using Clock = std::chrono::steady_clock;
  // The first unflushed write since the last flush, when `dirty`.
  bool dirty = false;
  Clock::time_point dirty_since{};
  WriterMsg msg;
  while (true) {
    const auto now = Clock::now();
    if (dirty && now - dirty_since >= flush_interval) {
      (void)state.flush_all();  // what fails stays buffered and is tried again
      dirty = false;
    }
    const auto deadline = (dirty ? dirty_since : now) + flush_interval;
    switch (channel.recv_until(msg, deadline)) {
      case Channel::RecvStatus::Timeout:
        (void)state.flush_all();
        dirty = false;
        continue;
      case Channel::RecvStatus::Closed:
        finish(state, report, kWriteFailed);
        return;
      case Channel::RecvStatus::Message:
        break;
    }
    if (auto* record = std::get_if<WriterRecord>(&msg)) {
      write_one(state, *record, report, kWriteFailed);
      if (!dirty) {
        dirty = true;
        dirty_since = now;
      }
      continue;
    }
    // Shutdown: write what is already queued, acknowledge every shutdown request, end.
    std::vector<std::promise<void>> replies;
    replies.push_back(std::move(std::get<WriterShutdown>(msg).reply));
    while (channel.try_recv(msg)) {
      if (auto* record = std::get_if<WriterRecord>(&msg)) {
        write_one(state, *record, report, kDrainFailed);
      } else {
        replies.push_back(std::move(std::get<WriterShutdown>(msg).reply));
      }
    }
    finish(state, report, kDrainFailed);
    for (auto& reply : replies) reply.set_value();
    return;
  }
}

}  // namespace zorv::corelog
