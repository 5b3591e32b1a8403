#pragma once
// The operation log: an in-memory record of the newest 500 operations (start, then completion or
// failure), readable with "logs.get", "logs.clear" and "logs.stream". Entries are also forwarded
// to the process manager when a forwarder is installed.
//
// Thread safety: every member function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace zorv::embedder {

enum class OperationType : std::uint8_t {
  Embed = 0,
  Search = 1,
  Rerank = 2,
  LoadCorpus = 3,
  AddDocs = 4,
  DeleteDocs = 5,
  ClearNamespace = 6,
  CreateNamespace = 7,
  DeleteNamespace = 8,
  DeleteAllNamespaces = 9,
  KvsGet = 10,
  KvsSet = 11,
  KvsDelete = 12,
  VectorsAdd = 13,
  VectorsGet = 14,
  VectorsSearch = 15,
  VectorsDelete = 16,
};
inline constexpr std::size_t kOperationTypeCount = 17;

enum class OperationStatus : std::uint8_t {
  Started = 0,
  InProgress = 1,
  Completed = 2,
  Failed = 3
};

std::string_view wire_name(OperationType type);
std::string_view category(OperationType type);
std::string_view wire_name(OperationStatus status);
std::optional<OperationType> operation_type_from_wire(std::string_view name);
std::optional<OperationStatus> operation_status_from_wire(std::string_view name);

// The process-manager log source of an entry: a prefix, with the namespace appended for most types.
std::string proc_source(OperationType type, std::string_view ns);

struct LogEntry {
  std::uint64_t id = 0;
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  OperationType operation = OperationType::Embed;
  OperationStatus status = OperationStatus::Started;
  std::string ns;
  std::string message;
  std::uint64_t duration_ms = 0;
  nlohmann::json metadata = nlohmann::json::object();

  nlohmann::json to_json() const;
};

struct LogFilter {
  std::size_t limit = 100;
  std::optional<OperationType> operation;
  std::optional<std::string> ns;
  std::optional<OperationStatus> status;
};

class OperationLogger {
 public:
  // Receives (source, content, tags) of every entry written; must not block.
  using Forwarder =
      std::function<void(std::string source, std::string content, std::vector<std::string> tags)>;

  static constexpr std::size_t kMaxEntries = 500;
  // Longest text an entry keeps (its message and every string in its metadata, in bytes); a
  // longer one is cut on a character boundary and ends with kCutMarker. This bounds the log's
  // memory to about kMaxEntries times a few such texts, whatever the callers send.
  static constexpr std::size_t kMaxTextBytes = 1024;
  static constexpr std::string_view kCutMarker = "...[cut]";

  explicit OperationLogger(Forwarder forwarder = nullptr);

  std::uint64_t log_operation_start(OperationType type, std::string_view ns,
                                    std::string_view message);
  void log_operation_complete(std::uint64_t id, std::string_view ns, std::string_view message,
                              std::uint64_t duration_ms, nlohmann::json metadata);
  void log_operation_error(std::uint64_t id, std::string_view ns, std::string_view error_message,
                           std::uint64_t duration_ms);

  // Newest first, at most `filter.limit` entries that pass every given filter.
  std::vector<LogEntry> query(const LogFilter& filter) const;
  // Entries with an id above `since_id`, oldest first.
  std::vector<LogEntry> since(std::uint64_t since_id) const;
  std::size_t size() const;
  void clear();

 private:
  void add_entry(LogEntry entry) EXCLUDES(mu_);
  std::optional<OperationType> find_type(std::uint64_t id) EXCLUDES(mu_);
  void forward(OperationType type, std::string_view ns, std::string content);
  void finish(std::uint64_t id, OperationStatus status, std::string_view ns,
              std::string_view message, std::uint64_t duration_ms, nlohmann::json metadata,
              std::string_view prefix);

  mutable SharedMutex mu_;
  std::deque<LogEntry> entries_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> next_id_{1};
  Forwarder forwarder_;
};

// Milliseconds since the Unix epoch, 0 when the clock reads before it.
std::uint64_t now_millis();

}  // namespace zorv::embedder
