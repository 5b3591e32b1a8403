#pragma once
// The reasons the file logger gives when it refuses a record or fails to write one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace zorv::corelog {

class LoggerError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSrc,       // src
    SrcTooDeep,       // src, parts
    ChannelClosed,    //
    AlreadyShutdown,  //
    RateLimited,      // src, retry_after_secs
    MessageTooLarge,  // len, limit
    Io,               // context (operation and path), code
  };

  static LoggerError invalid_src(std::string_view src);
  static LoggerError src_too_deep(std::string_view src, std::size_t parts);
  static LoggerError channel_closed();
  static LoggerError already_shutdown();
  static LoggerError rate_limited(std::string_view src, std::uint64_t retry_after_secs);
  static LoggerError message_too_large(std::size_t len, std::size_t limit);
  static LoggerError io(std::string_view context, std::error_code code);
  static LoggerError io_errno(std::string_view context, int err);

  Kind kind() const { return kind_; }
  const std::string& src() const { return text_; }      // InvalidSrc, SrcTooDeep, RateLimited
  const std::string& context() const { return text_; }  // Io
  std::size_t parts() const { return parts_; }
  std::uint64_t retry_after_secs() const { return number_; }
  std::size_t len() const { return len_; }
  std::size_t limit() const { return number_; }
  std::error_code code() const { return code_; }

  // One line of text, e.g. "io error: open /x/05-01.log: Permission denied".
  std::string message() const;
  Error to_error() const { return Error(message()); }

 private:
  explicit LoggerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::size_t parts_ = 0;
  std::size_t len_ = 0;
  std::uint64_t number_ = 0;
  std::error_code code_;
};

template <class T = void>
using LogResult = std::expected<T, LoggerError>;

}  // namespace zorv::corelog
