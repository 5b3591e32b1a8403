// "namespace.list", "namespace.stats", "namespace.create" and "namespace.delete".

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {
namespace {

// The position of a name in these arrays is the index given to param_at, so reordering one means
// changing its handlers too. Compact shares this one with stats.
constexpr std::array<std::string_view, 1> kStatsParams{"name"};
constexpr double kBytesPerMb = 1048576.0;
constexpr std::array<std::string_view, 2> kCreateParams{"name", "quality"};
constexpr std::array<std::string_view, 1> kDeleteParams{"name"};

// The required "name" of create and delete: a non-empty string. The type message follows the
// wording of the JSON reader ("invalid type: null, expected a string").
std::expected<std::string, RpcError> required_name(const Json* value) {
  // A null pointer stands for a missing parameter and is reported like a JSON null. A number gives
  // "Invalid name: invalid type: number, expected a string".
  if (value == nullptr || !value->is_string()) {
    std::string type = value == nullptr ? "null" : value->type_name();
    return std::unexpected(
        RpcError::invalid_params("Invalid name: invalid type: " + type + ", expected a string"));
  }
  std::string name = value->get<std::string>();
  if (name.empty())
    return std::unexpected(RpcError::invalid_params("Namespace name cannot be empty"));
  return name;
}

// The quality fields shared by the list, stats and create replies; callers add their own members
// to the returned object.
Json level_json(protocol::QualityLevel q) {
  return Json{{"embed_dim", protocol::quality_dimensions(q)},
              {"quality", q},
              {"quality_name", std::string(protocol::quality_name(q))}};
}

// A namespace whose vectors came from another model than the daemon's says so; the others answer
// as they always have.
void add_model_mismatch(const AppState& state, const storage::Collection* collection, Json& out) {
  // A null collection is accepted because the list handler looks each name up again, and the
  // lookup may find nothing by then. An empty warning means there is no mismatch to report.
  if (collection == nullptr || state.model_warning(*collection).empty()) return;
  out["model"] = collection->model();
  out["model_matches"] = false;
}

constexpr std::array<std::string_view, 2> kBackupParams{"name", "path"};
// Here the path comes first and the name second, the reverse of backup, so the param_at indexes in
// the two handlers differ.
constexpr std::array<std::string_view, 2> kRestoreParams{"path", "name"};

// A "path" parameter: an absolute path, as a string.
std::expected<std::filesystem::path, RpcError> required_path(const Json* value) {
  if (value == nullptr || !value->is_string()) {
    std::string type = value == nullptr ? "null" : value->type_name();
    return std::unexpected(
        RpcError::invalid_params("Invalid path: invalid type: " + type + ", expected a string"));
  }
  std::filesystem::path path = value->get<std::string>();
  // A relative path such as "backups/a" would depend on the daemon's working directory, which the
  // caller can't see.
  if (!path.is_absolute()) {
    return std::unexpected(RpcError::invalid_params("Invalid path: \"" + path.string() +
                                                    "\" is not an absolute path"));
  }
  // Works on the text alone: "/a/./b/../c" becomes "/a/c" without touching the disk. Symbolic
  // links stay unresolved here; the inside check resolves them.
  return path.lexically_normal();
}

// True when `path` (which need not exist) lies in `dir`, symbolic links of both resolved.
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and appends the rest, which lets a
  // backup file not yet written be compared.
  const auto p = std::filesystem::weakly_canonical(path, ec);
  const auto d = std::filesystem::weakly_canonical(dir, ec);
  // Compares whole path components, not characters: "/srv/data/x" lies in "/srv/data", but
  // "/srv/database" does not, since "database" differs from "data". A path equal to the directory
  // counts as inside.
  auto [end, _] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return end == d.end();
}

// The optional "name" of stats and compact: a string, else the default namespace.
std::string name_or_default(const Json* value) {
  // Unlike required_name, a value of another type, say 5, selects the default without an error. An
  // empty string is a string and is passed on as it is.
  return value != nullptr && value->is_string() ? value->get<std::string>()
                                                : std::string(kDefaultNamespace);
}

// Shared by the two places where restore can find the name in use: before reading the file, and
// when the manager declines to create the namespace.
RpcError name_taken(const std::string& name) {
  return RpcError::invalid_params("Namespace '" + name +
                                  "' exists already; restore under a new name");
}

RpcError internal(std::string message) {
  return RpcError{rpc_code::kInternal, std::move(message)};
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_namespace_list(AppState& state, const Json&) {
  Json list = Json::array();
  for (const auto& ns : state.namespaces().list()) {
    Json entry = level_json(ns.quality);
    entry["doc_count"] = ns.doc_count;
    entry["name"] = ns.name;
    // The cast keeps the fraction: 1572864 bytes become 1.5.
    entry["storage_mb"] = static_cast<double>(ns.size_bytes) / kBytesPerMb;
    // The temporary owner returned by find lives until the end of this statement, so the raw
    // pointer stays valid for the call.
    add_model_mismatch(state, state.namespaces().find(ns.name).get(), entry);
    list.push_back(std::move(entry));
  }
  co_return Json{{"namespaces", std::move(list)}};
}

boost::asio::awaitable<RpcResult> handle_namespace_stats(AppState& state, const Json& params) {
  auto list = normalize_params(params, kStatsParams);
  if (!list) co_return std::unexpected(list.error());
  const std::string name = name_or_default(param_at(*list, 0));
  auto collection = state.namespaces().find(name);
  if (!collection) co_return std::unexpected(namespace_not_found(name));
  // Read once, so that the byte and megabyte figures describe the same moment even if the files
  // grow meanwhile.
  const std::uint64_t bytes = collection->file_size();
  Json out = level_json(collection->quality());
  out["doc_count"] = collection->count();
  out["name"] = collection->name();
  out["storage_bytes"] = bytes;
  out["storage_mb"] = static_cast<double>(bytes) / kBytesPerMb;
  add_model_mismatch(state, collection.get(), out);
  co_return out;
}

// {"name"} (default "default") -> what the namespace's files took before and after, and whether
// they were converted to give freed pages back from now on. Writes to the namespace wait
// meanwhile; searches go on.
boost::asio::awaitable<RpcResult> handle_namespace_compact(AppState& state, const Json& params) {
  auto list = normalize_params(params, kStatsParams);
  if (!list) co_return std::unexpected(list.error());
  const std::string name = name_or_default(param_at(*list, 0));
  auto collection = state.namespaces().find(name);
  if (!collection) co_return std::unexpected(namespace_not_found(name));
  // The lambda borrows locals by reference; they stay valid because this coroutine is suspended
  // until the work ends. Holding the collection pointer keeps the object alive if the namespace is
  // deleted meanwhile.
  auto stats = co_await run_bulk(state, [&] { return collection->compact(); });
  if (!stats) {
    // The namespace can be deleted between the lookup and the work. A retired collection is then
    // reported as not found, the same answer a later request would get.
    if (collection->retired()) co_return std::unexpected(namespace_not_found(name));
    co_return std::unexpected(RpcError::failed(stats.error().chain()));
  }
  co_return Json{{"bytes_after", stats->bytes_after},
                 {"bytes_before", stats->bytes_before},
                 {"converted", stats->converted},
                 {"name", name}};
}

// {"name", "path"} -> {"bytes", "name", "path", "seconds"}: a backup file of the namespace at
// `path` (absolute, outside the data directory, not there yet), taken while it stays in use.
boost::asio::awaitable<RpcResult> handle_namespace_backup(AppState& state, const Json& params) {
  auto list = normalize_params(params, kBackupParams);
  if (!list) co_return std::unexpected(list.error());
  auto name = required_name(param_at(*list, 0));
  if (!name) co_return std::unexpected(name.error());
  auto path = required_path(param_at(*list, 1));
  if (!path) co_return std::unexpected(path.error());
  auto collection = state.namespaces().find(*name);
  if (!collection) co_return std::unexpected(namespace_not_found(*name));
  const auto& data = state.namespaces().data_dir();
  // Checked before the existence tests, so a path in the data directory gets this explanation
  // whether or not the file is there.
  if (inside(*path, data)) {
    co_return std::unexpected(RpcError::invalid_params(
        "Invalid path: a backup inside the data directory (" + data.string() +
        ") would be taken for part of it; choose a path outside"));
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link also counts as taken. Only a
  // definite not_found lets the backup go on.
  if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found) {
    co_return std::unexpected(
        RpcError::invalid_params("Invalid path: " + path->string() + " exists already"));
  }
  // The parent directory must exist already, as none is created here. A failed lookup gives false
  // and is refused the same way.
  if (!std::filesystem::is_directory(path->parent_path(), ec)) {
    co_return std::unexpected(RpcError::invalid_params(
        "Invalid path: no directory " + path->parent_path().string() + " to write the backup in"));
  }
  // The steady clock is unaffected by changes to the system time. Starting before run_bulk means
  // "seconds" includes any wait for the pool.
  const auto started = std::chrono::steady_clock::now();
  auto bytes = co_await run_bulk(state, [&] { return collection->backup(*path); });
  // The arguments have passed their checks by now, so a failure here is an internal error, not
  // invalid params.
  if (!bytes) co_return std::unexpected(internal(bytes.error().chain()));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  co_return Json{
      {"bytes", *bytes}, {"name", *name}, {"path", path->string()}, {"seconds", took.count()}};
}

// {"path", "name"} -> {"doc_count", "name", "quality", "restored"}: a new namespace from a backup
// file. An existing name, a damaged or foreign file: -32602, and nothing changes.
boost::asio::awaitable<RpcResult> handle_namespace_restore(AppState& state, const Json& params) {
  auto list = normalize_params(params, kRestoreParams);
  if (!list) co_return std::unexpected(list.error());
  auto path = required_path(param_at(*list, 0));
  if (!path) co_return std::unexpected(path.error());
  auto name = required_name(param_at(*list, 1));
  if (!name) co_return std::unexpected(name.error());
  // The naming rules are applied before the file is opened, so a bad name costs no disk work and
  // is reported as invalid params.
  if (auto valid = storage::validate_namespace_name(*name); !valid) {
    co_return std::unexpected(RpcError::invalid_params(valid.error().chain()));
  }
  auto* manager = &state.namespaces();
  // An early way out that spares reading the file. It reserves nothing: another request may take
  // the name during the awaits below, so the result of restore is tested again.
  if (manager->find(*name)) co_return std::unexpected(name_taken(*name));
  // Everything about the file is checked before anything is written.
  auto info = co_await run_bulk(state, [&] { return storage::inspect_backup(*path); });
  // An unusable backup file is the caller's input, hence invalid params; a failure while restoring
  // it is internal.
  if (!info) co_return std::unexpected(RpcError::invalid_params(info.error().chain()));
  auto restored = co_await run_bulk(state, [&] { return manager->restore(*name, *path, *info); });
  if (!restored) co_return std::unexpected(internal(restored.error().chain()));
  // restore has three outcomes: an error, false when the name is taken, and true when the
  // namespace was made.
  if (!*restored) co_return std::unexpected(name_taken(*name));
  // The new namespace may already be gone again, in which case the count is given as 0.
  auto collection = manager->find(*name);
  co_return Json{{"doc_count", collection ? collection->count() : 0},
                 {"name", *name},
                 {"quality", info->quality},
                 {"restored", true}};
}

boost::asio::awaitable<RpcResult> handle_namespace_create(AppState& state, const Json& params) {
  auto list = normalize_params(params, kCreateParams);
  if (!list) co_return std::unexpected(list.error());
  auto name = required_name(param_at(*list, 0));
  if (!name) co_return std::unexpected(name.error());
  protocol::QualityLevel q = protocol::accept_quality(param_at(*list, 1));

  // Logged only after the parameters are accepted, so a rejected request leaves no entry. The id
  // links this start to its completion.
  auto id =
      state.oplog().log_operation_start(OperationType::CreateNamespace, *name,
                                        "Create namespace '" + *name + "' Q" + std::to_string(q));
  auto* manager = &state.namespaces();
  auto outcome = co_await run_bulk(state, [&]() -> Result<bool> {
    // Creation and the model record share one bulk job. When create gives false the namespace
    // existed before, and its recorded model must stay, since its vectors may come from another
    // one.
    auto created = manager->create(*name, q);
    // A new namespace's vectors will come from the daemon's model.
    if (created && *created) {
      if (auto collection = manager->find(*name)) collection->record_model(state.daemon_model());
    }
    return created;
  });
  if (!outcome) {
    co_return std::unexpected(RpcError{rpc_code::kNamespaceCreateFailed, outcome.error().chain()});
  }
  // An existing namespace is a success with "created" false, so a client can repeat the call
  // without handling an error.
  bool created = *outcome;
  state.oplog().log_operation_complete(
      id, *name, "Namespace '" + *name + "' " + (created ? "created" : "already exists"), 0,
      Json{{"created", created}, {"name", *name}, {"quality", q}});
  Json result = level_json(q);
  result["created"] = created;
  result["name"] = *name;
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_namespace_delete(AppState& state, const Json& params) {
  auto list = normalize_params(params, kDeleteParams);
  if (!list) co_return std::unexpected(list.error());
  auto name = required_name(param_at(*list, 0));
  if (!name) co_return std::unexpected(name.error());

  auto id = state.oplog().log_operation_start(OperationType::DeleteNamespace, *name,
                                              "Delete namespace '" + *name + "'");
  auto* manager = &state.namespaces();
  // No lookup comes first: remove decides what happens to an unknown name, and its result supplies
  // both "deleted" and "docs_removed".
  auto outcome = co_await run_bulk(state, [&] { return manager->remove(*name); });
  if (!outcome) {
    co_return std::unexpected(RpcError{rpc_code::kNamespaceDeleteFailed, outcome.error().chain()});
  }
  // Refers into outcome, which lives in the coroutine frame until the reply is built.
  const storage::DeleteResult& removed = *outcome;
  state.oplog().log_operation_complete(
      id, *name,
      "Namespace '" + *name + "' deleted (" + std::to_string(removed.doc_count) + " docs removed)",
      0, Json{{"deleted", removed.deleted}, {"docs_removed", removed.doc_count}, {"name", *name}});
  co_return Json{
      {"deleted", removed.deleted}, {"docs_removed", removed.doc_count}, {"name", *name}};
}

}  // namespace zorv::embedder::api
