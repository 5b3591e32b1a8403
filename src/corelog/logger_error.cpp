/*
 * Builds the logger's error values and renders them as one line of text. Each factory fixes the
 * kind and fills only the fields that kind uses, copying the text so that the error may outlive
 * the caller's view. Because number_ holds the retry delay for RateLimited but the size limit for
 * MessageTooLarge, check kind() before reading an accessor.
 */
#include "corelog/logger_error.h"

#include <fmt/format.h>

namespace zorv::corelog {

LoggerError LoggerError::invalid_src(std::string_view src) {
  LoggerError e(Kind::InvalidSrc);
  e.text_ = src;
  return e;
}

LoggerError LoggerError::src_too_deep(std::string_view src, std::size_t parts) {
  LoggerError e(Kind::SrcTooDeep);
  e.text_ = src;
  e.parts_ = parts;
  return e;
}

LoggerError LoggerError::channel_closed() {
  return LoggerError(Kind::ChannelClosed);
}

LoggerError LoggerError::already_shutdown() {
  return LoggerError(Kind::AlreadyShutdown);
}

LoggerError LoggerError::rate_limited(std::string_view src, std::uint64_t retry_after_secs) {
  LoggerError e(Kind::RateLimited);
  e.text_ = src;
  e.number_ = retry_after_secs;
  return e;
}

LoggerError LoggerError::message_too_large(std::size_t len, std::size_t limit) {
  LoggerError e(Kind::MessageTooLarge);
  e.len_ = len;
  e.number_ = limit;
  return e;
}

LoggerError LoggerError::io(std::string_view context, std::error_code code) {
  LoggerError e(Kind::Io);
  e.text_ = context;
  e.code_ = code;
  return e;
}

// Takes the errno value as an argument, so a caller can save it before another call overwrites it.
LoggerError LoggerError::io_errno(std::string_view context, int err) {
  return io(context, std::error_code(err, std::generic_category()));
}

std::string LoggerError::message() const {
  switch (kind_) {
    case Kind::InvalidSrc:
      return fmt::format("invalid log source \"{}\"", text_);
    case Kind::SrcTooDeep:
      return fmt::format("log source \"{}\" has {} parts, at most 3 are allowed", text_, parts_);
    case Kind::ChannelClosed:
      return "log channel closed";
    case Kind::AlreadyShutdown:
      return "logger already shut down";
    case Kind::RateLimited:
      return fmt::format("log source \"{}\" rate limited, retry after {} s", text_, number_);
    case Kind::MessageTooLarge:
      return fmt::format("log message of {} bytes exceeds the limit of {} bytes", len_, number_);
    case Kind::Io:
      // Without a context the middle part is left out, which avoids a doubled colon.
      if (text_.empty()) return fmt::format("io error: {}", code_.message());
      return fmt::format("io error: {}: {}", text_, code_.message());
  }
  // Reached only if kind_ holds none of the listed values; with no default label, compilers can
  // warn when a new kind lacks a case.
  return "unknown logger error";
}

}  // namespace zorv::corelog
