// "logs.get", "logs.clear" and "logs.stream": reading, clearing and polling the operation log.

#include "embedder/api/methods.h"

namespace zorv::embedder::api {
namespace {

// A member of an object params value when it is a non-negative integer; absent otherwise.
std::optional<std::uint64_t> unsigned_member(const Json& params, const char* name) {
  // An array or null params value counts as having no members, so callers fall back to their
  // defaults instead of failing.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned, so numbers from a request land here;
  // the next test takes signed values built in code. 5 is accepted, while -5, 5.0 and "5" count as
  // absent.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const Json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json entries_json(const std::vector<LogEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_logs_get(AppState& state, const Json& params) {
  LogFilter filter;
  // A missing, negative or fractional limit becomes 100 without an error, but an explicit 0 is
  // passed on as 0.
  filter.limit = unsigned_member(params, "limit").value_or(100);
  if (auto op = string_member(params, "operation"))
    filter.operation = operation_type_from_wire(*op);
  if (auto st = string_member(params, "status")) filter.status = operation_status_from_wire(*st);
  filter.ns = string_member(params, "namespace");

  auto entries = state.oplog().query(filter);
  // The size is taken without the filter, so "total" can exceed "count", which is the number of
  // entries returned.
  auto total = state.oplog().size();
  Json logs;
  // A throw while building the JSON becomes an error reply instead of leaving the coroutine.
  try {
    logs = entries_json(entries);
  } catch (const std::exception&) {
    co_return std::unexpected(RpcError{rpc_code::kInternal, "Failed to serialize logs"});
  }
  co_return Json{{"count", entries.size()}, {"logs", std::move(logs)}, {"total", total}};
}

boost::asio::awaitable<RpcResult> handle_logs_clear(AppState& state, const Json&) {
  state.oplog().clear();
  co_return Json{{"message", "All logs cleared"}, {"success", true}};
}

boost::asio::awaitable<RpcResult> handle_logs_stream_get(AppState& state, const Json& params) {
  // Without a usable since_id the poll starts from 0. It answers at once with what the log holds
  // and does not wait for new entries.
  auto entries = state.oplog().since(unsigned_member(params, "since_id").value_or(0));
  co_return Json{{"count", entries.size()}, {"logs", entries_json(entries)}};
}

}  // namespace zorv::embedder::api
