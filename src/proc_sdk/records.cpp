/*
 * Converts the process manager's records to and from JSON. Writing goes through put, which skips
 * unset members. Reading goes through a `Reader`: a from_json function names its members one after
 * another, convert picks the check by the C++ type of the target, and done() yields the first
 * error or success. The result is returned after done() has agreed, so callers get a whole record
 * or one message.
 */
#include "proc_sdk/records.h"

#include <cmath>
#include <limits>

#include "base/json/describe.h"
#include "openrpc/envelope.h"

namespace zorv::proc_sdk {
namespace {

// Converts one member value; returns what was expected when it has another type.
std::optional<std::string> convert(const Json& v, std::string& out) {
  // The returned phrase is set after "expected " in the reader's message, so it has to read as a
  // noun.
  if (!v.is_string()) return "a string";
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> convert(const Json& v, std::int64_t& out) {
  // is_number_integer is also true for unsigned values, and the parser stores non-negative
  // integers as unsigned. Negative numbers therefore pass here and parsed ones from 0 up in the
  // next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // The range check comes before the cast: 9223372036854775807 is accepted, while
  // 9223372036854775808 would not fit and is refused. A float such as 1.0 fails both branches.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return "i64";
}

std::optional<std::string> convert(const Json& v, double& out) {
  // Integers are accepted too: 5 is read as 5.0.
  if (!v.is_number()) return "f64";
  out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> convert(const Json& v, bool& out) {
  if (!v.is_boolean()) return "a boolean";
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> convert(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return "a sequence";
  // Cleared first, since the items are appended; on a bad item `out` keeps those already read, and
  // the caller must discard it.
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return "a sequence of strings";
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> convert(const Json& v, std::vector<JobSummary>& out) {
  if (!v.is_array()) return "a sequence";
  out.clear();
  for (const auto& item : v) {
    auto summary = JobSummary::from_json(item);
    // One bad job fails the whole list. The inner error is nested, so {"jobs":[{"id":"x"}]} names
    // both `id` and `jobs`.
    if (!summary) return "a job summary (" + summary.error() + ")";
    out.push_back(std::move(*summary));
  }
  return std::nullopt;
}

// Reads the members of one object, keeping the first error.
class Reader {
 public:
  // Keeps a reference to `value`, which must outlive the reader. For a value that is not an object
  // the error is set here, and the later reads do nothing.
  explicit Reader(const Json& value) : value_(value) {
    if (!value_.is_object())
      error_ = "invalid type: " + json::describe(value_, json::Detail::numbers_only) +
               ", expected a map";
  }

  template <class T>
  void optional(const char* name, std::optional<T>& out) {
    const Json* v = find(name);
    if (v == nullptr || v->is_null()) return;
    // Converted into a temporary, so `out` stays untouched if the type is wrong.
    T converted{};
    if (auto expected = convert(*v, converted)) {
      set_error(name, *v, *expected);
      return;
    }
    out = std::move(converted);
  }

  // Unlike optional(), null does not count as absent here: {} gives "missing field `logid`", while
  // {"logid":null} gives a type error.
  template <class T>
  void required(const char* name, T& out) {
    const Json* v = find(name);
    // find() also returns nullptr after an earlier error; testing error_ first keeps that error
    // from being replaced by a false "missing field".
    if (error_.empty() && v == nullptr) {
      error_ = std::string("missing field `") + name + "`";
      return;
    }
    if (v == nullptr) return;
    if (auto expected = convert(*v, out)) set_error(name, *v, *expected);
  }

  // Call it after the last member: the reads themselves report nothing, and this is where an error
  // surfaces.
  std::expected<void, std::string> done() const {
    if (error_.empty()) return {};
    return std::unexpected(error_);
  }

 private:
  const Json* find(const char* name) const {
    // Stopping here once an error is set is what keeps the first one.
    if (!error_.empty()) return nullptr;
    auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
  }
  void set_error(const char* name, const Json& v, const std::string& expected) {
    if (error_.empty()) {
      error_ = "invalid type: " + json::describe(v, json::Detail::numbers_only) + ", expected " +
               expected + " at `" + name + "`";
    }
  }

  const Json& value_;
  std::string error_;
};

template <class T>
void put(OrderedJson& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

// A second overload because `Json` and `OrderedJson` are distinct types; this one serves
// JobSummary::to_json.
template <class T>
void put(Json& out, const char* name, const std::optional<T>& value) {
  if (value) out[name] = *value;
}

}  // namespace

OrderedJson LogsInsertInput::to_json() const {
  OrderedJson out = OrderedJson::object();
  // `src` and `content` are written even when empty. The order of these statements is the order on
  // the wire.
  out["src"] = src;
  out["content"] = content;
  put(out, "context_name", context_name);
  put(out, "loglevel", loglevel);
  put(out, "error", error);
  put(out, "tags", tags);
  put(out, "epoch", epoch);
  return out;
}

std::expected<LogsInsertOutput, std::string> LogsInsertOutput::from_json(const Json& value) {
  LogsInsertOutput out;
  Reader r(value);
  r.required("logid", out.logid);
  if (auto ok = r.done(); !ok) return std::unexpected(ok.error());
  return out;
}

// With nothing set, the result is an empty object, not null.
OrderedJson JobFilter::to_json() const {
  OrderedJson out = OrderedJson::object();
  put(out, "action_id", action_id);
  put(out, "context_name", context_name);
  put(out, "created_after_ms", created_after_ms);
  put(out, "created_before_ms", created_before_ms);
  put(out, "zorv_proc_service_name", zorv_proc_service_name);
  put(out, "limit", limit);
  put(out, "offset", offset);
  put(out, "phase", phase);
  put(out, "run_id", run_id);
  put(out, "service_id", service_id);
  put(out, "tag", tag);
  return out;
}

OrderedJson JobListInput::to_json() const {
  OrderedJson out = OrderedJson::object();
  // No filter gives {}, whereas a filter with nothing set gives {"filter":{}}.
  if (filter) out["filter"] = filter->to_json();
  return out;
}

// Since no member is required, {} is read as a summary with nothing set; a present member of the
// wrong type still fails the whole summary.
std::expected<JobSummary, std::string> JobSummary::from_json(const Json& value) {
  JobSummary s;
  Reader r(value);
  r.optional("action_id", s.action_id);
  r.optional("attempt", s.attempt);
  r.optional("context_name", s.context_name);
  r.optional("cpu_percent", s.cpu_percent);
  r.optional("created_at_ms", s.created_at_ms);
  r.optional("exit_code", s.exit_code);
  r.optional("finished_at_ms", s.finished_at_ms);
  r.optional("id", s.id);
  r.optional("is_process", s.is_process);
  r.optional("memory_bytes", s.memory_bytes);
  r.optional("name", s.name);
  r.optional("phase", s.phase);
  r.optional("pid", s.pid);
  r.optional("service_id", s.service_id);
  r.optional("started_at_ms", s.started_at_ms);
  r.optional("tags", s.tags);
  r.optional("uptime_secs", s.uptime_secs);
  if (auto ok = r.done(); !ok) return std::unexpected(ok.error());
  return s;
}

Json JobSummary::to_json() const {
  Json out = Json::object();
  put(out, "action_id", action_id);
  put(out, "attempt", attempt);
  put(out, "context_name", context_name);
  if (cpu_percent) {
    // from_json treats null as absent, so a NaN written here comes back as an unset cpu_percent.
    out["cpu_percent"] = std::isfinite(*cpu_percent) ? Json(*cpu_percent) : Json();
  }
  put(out, "created_at_ms", created_at_ms);
  put(out, "exit_code", exit_code);
  put(out, "finished_at_ms", finished_at_ms);
  put(out, "id", id);
  put(out, "is_process", is_process);
  put(out, "memory_bytes", memory_bytes);
  put(out, "name", name);
  put(out, "phase", phase);
  put(out, "pid", pid);
  put(out, "service_id", service_id);
  put(out, "started_at_ms", started_at_ms);
  put(out, "tags", tags);
  put(out, "uptime_secs", uptime_secs);
  return out;
}

std::expected<JobListOutput, std::string> JobListOutput::from_json(const Json& value) {
  JobListOutput out;
  Reader r(value);
  // An absent list stays unset and an empty one becomes an empty vector, so callers can tell them
  // apart.
  r.optional("jobs", out.jobs);
  r.optional("total", out.total);
  if (auto ok = r.done(); !ok) return std::unexpected(ok.error());
  return out;
}

OrderedJson JobStatusInput::to_json() const {
  OrderedJson out = OrderedJson::object();
  // Written even when it is the default 0. JobCancelInput is the same type and shares this form.
  out["id"] = id;
  return out;
}

std::expected<JobCancelOutput, std::string> JobCancelOutput::from_json(const Json& value) {
  JobCancelOutput out;
  Reader r(value);
  // {"ok":false} parses successfully with ok false; an error means that the member was missing or
  // not a boolean, or the answer was not an object.
  r.required("ok", out.ok);
  if (auto ok = r.done(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace zorv::proc_sdk
