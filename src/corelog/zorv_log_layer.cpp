/*
 * Turns a spdlog event into a record for the file logger: the logger name becomes the source, the
 * level becomes a number, and the time comes from the file logger's own clock, not from the event.
 * A manual clock therefore controls the timestamps too.
 */
#include "corelog/zorv_log_layer.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace zorv::corelog {

std::uint8_t level_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 0;
    case spdlog::level::info:
      return 10;
    case spdlog::level::warn:
      return 30;
    default:
      return 254;
  }
}

ZorvLogLayer::ZorvLogLayer(std::shared_ptr<Logger> logger, std::string default_source)
    : logger_(std::move(logger)), default_source_(std::move(default_source)) {}

void ZorvLogLayer::log(const spdlog::details::log_msg& msg) {
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  const std::uint64_t now = logger_->clock().epoch_secs();
  LogRecord record;
  record.src = target.empty() || target == "log" ? std::string_view(default_source_) : target;
  record.content = std::string_view(msg.payload.data(), msg.payload.size());
  record.level = level_number(msg.level);
  record.number = 0;
  // Caps the time at 4294967295 so that a later value does not wrap round to a small one.
  record.epoch = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(now, std::numeric_limits<std::uint32_t>::max()));
  (void)logger_->log(record);
}

}  // namespace zorv::corelog
