/*
 * Keeps a bounded record of operations in memory and passes the text of each written entry to an
 * optional callback. A start draws a new id, stores an entry and returns the id; completion or
 * failure must bring that id back, so that finish can find the operation's type and add a second
 * entry beside the first. One lock guards the entries, while ids come from an atomic counter and
 * the callback runs with the lock released. Stored texts are cut to a limit, but forwarded ones
 * stay whole. Names, categories and sources come from a table indexed by the enum value.
 */
#include "embedder/operation_log.h"

#include <array>
#include <chrono>

#include "base/utf8.h"

namespace zorv::embedder {
namespace {

struct TypeInfo {
  std::string_view wire;
  std::string_view category;
  std::string_view source_prefix;
  // When false, source_prefix is already the whole source and has no trailing dot. Search in
  // "docs" gives "zorv_embedder.search.docs", while CreateNamespace gives
  // "zorv_embedder.namespace.create" for any namespace.
  bool append_namespace;
};

// Rows must stand in the order of the OperationType values, because info indexes by them; a
// swapped pair would compile and give wrong names. A missing row would compile too, leaving an
// empty one at the end.
constexpr std::array<TypeInfo, kOperationTypeCount> kTypes{{
    {"embed", "embed", "zorv_embedder.embed.", true},
    {"search", "search", "zorv_embedder.search.", true},
    {"rerank", "rerank", "zorv_embedder.rerank.", true},
    {"load_corpus", "corpus", "zorv_embedder.corpus.load.", true},
    {"add_docs", "index", "zorv_embedder.index.", true},
    {"delete_docs", "index", "zorv_embedder.index.", true},
    {"clear_namespace", "index", "zorv_embedder.index.", true},
    {"create_namespace", "namespace", "zorv_embedder.namespace.create", false},
    {"delete_namespace", "namespace", "zorv_embedder.namespace.delete", false},
    {"delete_all_namespaces", "namespace", "zorv_embedder.namespace.delete_all", false},
    {"kvs_get", "kvs", "zorv_embedder.kvs.", true},
    {"kvs_set", "kvs", "zorv_embedder.kvs.", true},
    {"kvs_delete", "kvs", "zorv_embedder.kvs.", true},
    {"vectors_add", "vectors", "zorv_embedder.vectors.", true},
    {"vectors_get", "vectors", "zorv_embedder.vectors.", true},
    {"vectors_search", "vectors", "zorv_embedder.vectors.", true},
    {"vectors_delete", "vectors", "zorv_embedder.vectors.", true},
}};

// Same rule as above: the position is the value of OperationStatus.
constexpr std::array<std::string_view, 4> kStatuses{"started", "in_progress", "completed",
                                                    "failed"};

// The index is not checked, so the value must be one of the enumerators.
const TypeInfo& info(OperationType type) {
  return kTypes[static_cast<std::size_t>(type)];
}

// Cuts a text longer than the entry limit, keeping whole characters, and marks the cut.
void bound_text(std::string& text) {
  if (text.size() <= OperationLogger::kMaxTextBytes) return;
  // The prefix ends on a character boundary and so may be shorter than the limit. With 1023
  // letters and a three-byte character, 1023 bytes are kept. The marker comes on top, so a stored
  // text can reach 1024 + 8 bytes.
  const std::size_t kept = utf8::prefix(text, OperationLogger::kMaxTextBytes).size();
  text.resize(kept);
  text += OperationLogger::kCutMarker;
}

// Cuts strings in place at any depth of arrays and objects. Object keys, numbers and null stay as
// they are.
void bound_strings(nlohmann::json& value) {
  if (value.is_string()) {
    bound_text(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) bound_strings(item);
  }
}

}  // namespace

std::string_view wire_name(OperationType type) {
  return info(type).wire;
}
std::string_view category(OperationType type) {
  return info(type).category;
}
std::string_view wire_name(OperationStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}

// Exact, case-sensitive search; the index of the matching row is the enum value, which again
// relies on the table's order.
std::optional<OperationType> operation_type_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i].wire == name) return static_cast<OperationType>(i);
  }
  return std::nullopt;
}

std::optional<OperationStatus> operation_status_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i] == name) return static_cast<OperationStatus>(i);
  }
  return std::nullopt;
}

std::string proc_source(OperationType type, std::string_view ns) {
  const auto& t = info(type);
  std::string out(t.source_prefix);
  if (t.append_namespace) out += ns;
  return out;
}

nlohmann::json LogEntry::to_json() const {
  return nlohmann::json{{"id", id},
                        {"timestamp", timestamp},
                        {"operation", wire_name(operation)},
                        {"status", wire_name(status)},
                        {"namespace", ns},
                        {"message", message},
                        {"duration_ms", duration_ms},
                        {"metadata", metadata}};
}

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge number when cast to unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

OperationLogger::OperationLogger(Forwarder forwarder) : forwarder_(std::move(forwarder)) {}

// The entry is the logger's own copy, so cutting it leaves the caller's text whole. The cutting is
// done before the lock is taken, to keep long texts from holding up other threads.
void OperationLogger::add_entry(LogEntry entry) {
  bound_text(entry.message);
  bound_strings(entry.metadata);
  WriterLock lock(mu_);
  // Making room first keeps the size from ever passing kMaxEntries, even for a moment.
  if (entries_.size() >= kMaxEntries && !entries_.empty()) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

// Searches from the newest end, where the start of a recent operation lies. Entries with the same
// id share their type, so the first match will do.
std::optional<OperationType> OperationLogger::find_type(std::uint64_t id) {
  WriterLock lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id == id) return it->operation;
  }
  return std::nullopt;
}

// Called after add_entry has released the lock, so the callback may read the log. It can run on
// several threads at once.
void OperationLogger::forward(OperationType type, std::string_view ns, std::string content) {
  if (!forwarder_) return;
  forwarder_(proc_source(type, ns), std::move(content),
             {"zorv_embedder", std::string(category(type))});
}

std::uint64_t OperationLogger::log_operation_start(OperationType type, std::string_view ns,
                                                   std::string_view message) {
  // The id is drawn outside the lock, so concurrent starts may be stored in another order than
  // their ids.
  std::uint64_t id = next_id_.fetch_add(1);
  add_entry(LogEntry{id, now_millis(), type, OperationStatus::Started, std::string(ns),
                     std::string(message), 0, nlohmann::json::object()});
  forward(type, ns, "[started] " + std::string(message));
  return id;
}

void OperationLogger::finish(std::uint64_t id, OperationStatus status, std::string_view ns,
                             std::string_view message, std::uint64_t duration_ms,
                             nlohmann::json metadata, std::string_view prefix) {
  std::uint64_t timestamp = now_millis();
  auto type = find_type(id);
  if (!type) return;  // start entry evicted, cleared or unknown: nothing to complete
  // The lock was released after the lookup, so the start may be gone by now; the copied type lets
  // the completion be stored all the same.
  add_entry(LogEntry{id, timestamp, *type, status, std::string(ns), std::string(message),
                     duration_ms, std::move(metadata)});
  forward(*type, ns, std::string(prefix) + std::string(message));
}

void OperationLogger::log_operation_complete(std::uint64_t id, std::string_view ns,
                                             std::string_view message, std::uint64_t duration_ms,
                                             nlohmann::json metadata) {
  finish(id, OperationStatus::Completed, ns, message, duration_ms, std::move(metadata),
         "[completed] ");
}

void OperationLogger::log_operation_error(std::uint64_t id, std::string_view ns,
                                          std::string_view error_message,
                                          std::uint64_t duration_ms) {
  finish(id, OperationStatus::Failed, ns, error_message, duration_ms, nlohmann::json::object(),
         "[error] ");
}

std::vector<LogEntry> OperationLogger::query(const LogFilter& filter) const {
  std::vector<LogEntry> out;
  // Needed because the loop tests the limit after adding an entry, so a limit of 0 would return
  // one.
  if (filter.limit == 0) return out;
  ReaderLock lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (filter.operation && it->operation != *filter.operation) continue;
    if (filter.status && it->status != *filter.status) continue;
    if (filter.ns && it->ns != *filter.ns) continue;
    out.push_back(*it);
    if (out.size() >= filter.limit) break;
  }
  return out;
}

std::vector<LogEntry> OperationLogger::since(std::uint64_t since_id) const {
  std::vector<LogEntry> out;
  ReaderLock lock(mu_);
  // Scans everything, as ids need not be in order. The comparison is strict and both entries of an
  // operation share its id, so since(1) passes over both entries of operation 1.
  for (const auto& e : entries_) {
    if (e.id > since_id) out.push_back(e);
  }
  return out;
}

std::size_t OperationLogger::size() const {
  ReaderLock lock(mu_);
  return entries_.size();
}

void OperationLogger::clear() {
  WriterLock lock(mu_);
  // The id counter goes on, so ids are not reused. An operation still running finds no start
  // afterwards, and its completion is dropped.
  entries_.clear();
}

}  // namespace zorv::embedder
