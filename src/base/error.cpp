/*
 * Flattens an error's list of causes into text and builds errors from system codes, with errno
 * values taking the error_code path.
 */
#include "base/error.h"

namespace zorv {

std::string Error::chain(std::string_view sep) const {
  std::string out = message_;
  // An error without a cause yields its message alone, with no separator.
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += sep;
    out += c->message();
  }
  return out;
}

Error system_error(std::string_view context, std::error_code ec) {
  if (context.empty()) return Error(ec.message());
  return Error(std::string(context) + ": " + ec.message());
}

Error errno_error(std::string_view context, int err) {
  return system_error(context, std::error_code(err, std::generic_category()));
}

}  // namespace zorv
