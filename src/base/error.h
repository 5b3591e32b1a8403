#pragma once
// Error values: a message plus an optional cause, rendered as a chain with the outer message first.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zorv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A new error with `outer` as its message and this error as its cause.
  Error wrap(std::string outer) const& { return Error(std::move(outer), *this); }

  // "outer<sep>cause<sep>cause of cause ...".
  std::string chain(std::string_view sep = ": ") const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

// An error from a system error code: "<context>: <strerror>", or just the system text when the
// context is empty.
Error system_error(std::string_view context, std::error_code ec);
Error errno_error(std::string_view context, int err);

}  // namespace zorv

// Returns the error of an expected-returning expression from the enclosing function.
#define ZORV_RETURN_IF_ERROR(expr)                                 \
  do {                                                             \
    if (auto zorv_status_ = (expr); !zorv_status_) {               \
      return std::unexpected(std::move(zorv_status_).error());     \
    }                                                              \
  } while (false)
