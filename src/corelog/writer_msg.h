#pragma once
// Internal header of zorv_corelog.
// The messages that travel from the callers of the logger to its writer thread.

#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::corelog {

// A finished line and the path of the file it goes to, kept in one buffer (path, then line) so
// that a record costs a single allocation.
struct WriterRecord {
  std::string data;
  std::size_t path_len = 0;

  std::string_view path() const { return std::string_view(data).substr(0, path_len); }
  std::string_view line() const { return std::string_view(data).substr(path_len); }
};

// Asks the writer to drain, flush and end; it acknowledges on `reply`.
struct WriterShutdown {
  std::promise<void> reply;
};

using WriterMsg = std::variant<WriterRecord, WriterShutdown>;

}  // namespace zorv::corelog
