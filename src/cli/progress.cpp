/*
 * Formats ingestion counts as text and draws them, limited in rate, as a bar redrawn in place or
 * as plain lines. update() remembers the newest progress even when it draws nothing, so that
 * note() can erase the bar, print its line and draw the bar again.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace zorv::cli {

ProgressPrinter::ProgressPrinter(std::FILE* out, bool terminal, std::chrono::milliseconds interval)
    : out_(out), terminal_(terminal), interval_(interval) {}

std::string ProgressPrinter::describe(const IngestProgress& p) const {
  double seconds = std::chrono::duration<double>(p.elapsed).count();
  double rate = seconds > 0 ? static_cast<double>(p.chunks) / seconds : 0;
  double fraction = p.bytes_total > 0   ? static_cast<double>(p.bytes_done) / p.bytes_total
                    : p.files_total > 0 ? static_cast<double>(p.files_done) / p.files_total
                                        : 1.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::string left = "--";
  // The estimate divides by the fraction and needs some running time to mean anything; until then
  // "--" is shown.
  if (fraction > 0 && seconds > 0.5) {
    // A quarter done after 30 s leaves 30 * 0.75 / 0.25 = 90 s, shown as 1:30. The 0.5 rounds to
    // the nearest second.
    auto remaining = static_cast<long>(seconds * (1 - fraction) / fraction + 0.5);
    left = fmt::format("{}:{:02}", remaining / 60, remaining % 60);
  }
  return fmt::format("{}/{} files, {} chunks, {:.1f} chunks/s, {:.0f}% done, {} left", p.files_done,
                     p.files_total, p.chunks, rate, fraction * 100, left);
}

void ProgressPrinter::update(const IngestProgress& progress) {
  latest_ = progress;
  auto now = std::chrono::steady_clock::now();
  auto every = terminal_ ? std::chrono::milliseconds(100) : interval_;
  if (drawn_ && now - last_ < every) return;
  last_ = now;
  if (!drawn_ && !terminal_) {  // the first plain line waits one interval
    drawn_ = true;
    if (interval_.count() > 0) return;
  }
  drawn_ = true;
  if (!terminal_) {
    fmt::print(out_, "ingest: {}\n", describe(progress));
    std::fflush(out_);
    return;
  }
  double fraction = progress.bytes_total > 0
                        ? static_cast<double>(progress.bytes_done) / progress.bytes_total
                        : 0.0;
  constexpr int kWidth = 24;
  int filled = std::clamp(static_cast<int>(fraction * kWidth), 0, kWidth);
  // \r goes to the line's start and \033[K erases the rest, so a shorter text leaves nothing of
  // the longer one behind.
  fmt::print(out_, "\r\033[K[{}{}] {}", std::string(filled, '#'), std::string(kWidth - filled, '.'),
             describe(progress));
  std::fflush(out_);
}

void ProgressPrinter::note(const std::string& line) {
  if (terminal_) fmt::print(out_, "\r\033[K");
  fmt::print(out_, "{}\n", line);
  if (terminal_ && drawn_) {
    // Without this reset the time check in update() could skip the redraw.
    drawn_ = false;
    update(latest_);
  }
  std::fflush(out_);
}

void ProgressPrinter::finish() {
  if (terminal_) fmt::print(out_, "\r\033[K");
  std::fflush(out_);
}

}  // namespace zorv::cli
