// "namespace.list", "namespace.stats", "namespace.create" and "namespace.delete".

#include <array>
#include <string>
#include <string_view>

#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {
namespace {

constexpr std::array<std::string_view, 1> kStatsParams{"name"};
constexpr double kBytesPerMb = 1048576.0;
constexpr std::array<std::string_view, 2> kCreateParams{"name", "quality"};
constexpr std::array<std::string_view, 1> kDeleteParams{"name"};

// The required "name" of create and delete: a non-empty string. The type message follows the
// wording of the JSON reader ("invalid type: null, expected a string").
std::expected<std::string, RpcError> required_name(const Json* value) {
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

Json level_json(protocol::QualityLevel q) {
  return Json{{"embed_dim", protocol::quality_dimensions(q)},
              {"quality", q},
              {"quality_name", std::string(protocol::quality_name(q))}};
}

// A namespace whose vectors came from another model than the daemon's says so; the others answer
// as they always have.
void add_model_mismatch(const AppState& state, const storage::Collection* collection, Json& out) {
  if (collection == nullptr || state.model_warning(*collection).empty()) return;
  out["model"] = collection->model();
  out["model_matches"] = false;
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_namespace_list(AppState& state, const Json&) {
  Json list = Json::array();
  for (const auto& ns : state.namespaces().list()) {
    Json entry = level_json(ns.quality);
    entry["doc_count"] = ns.doc_count;
    entry["name"] = ns.name;
    entry["storage_mb"] = static_cast<double>(ns.size_bytes) / kBytesPerMb;
    add_model_mismatch(state, state.namespaces().find(ns.name).get(), entry);
    list.push_back(std::move(entry));
  }
  co_return Json{{"namespaces", std::move(list)}};
}

boost::asio::awaitable<RpcResult> handle_namespace_stats(AppState& state, const Json& params) {
  auto list = normalize_params(params, kStatsParams);
  if (!list) co_return std::unexpected(list.error());
  const Json* value = param_at(*list, 0);
  std::string name = value != nullptr && value->is_string() ? value->get<std::string>()
                                                            : std::string(kDefaultNamespace);
  auto collection = state.namespaces().find(name);
  if (!collection) co_return std::unexpected(namespace_not_found(name));
  const std::uint64_t bytes = collection->file_size();
  Json out = level_json(collection->quality());
  out["doc_count"] = collection->count();
  out["name"] = collection->name();
  out["storage_bytes"] = bytes;
  out["storage_mb"] = static_cast<double>(bytes) / kBytesPerMb;
  add_model_mismatch(state, collection.get(), out);
  co_return out;
}

boost::asio::awaitable<RpcResult> handle_namespace_create(AppState& state, const Json& params) {
  auto list = normalize_params(params, kCreateParams);
  if (!list) co_return std::unexpected(list.error());
  auto name = required_name(param_at(*list, 0));
  if (!name) co_return std::unexpected(name.error());
  protocol::QualityLevel q = protocol::accept_quality(param_at(*list, 1));

  auto id =
      state.oplog().log_operation_start(OperationType::CreateNamespace, *name,
                                        "Create namespace '" + *name + "' Q" + std::to_string(q));
  auto* manager = &state.namespaces();
  auto outcome = co_await run_bulk(state, [&]() -> Result<bool> {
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
  auto outcome = co_await run_bulk(state, [&] { return manager->remove(*name); });
  if (!outcome) {
    co_return std::unexpected(RpcError{rpc_code::kNamespaceDeleteFailed, outcome.error().chain()});
  }
  const storage::DeleteResult& removed = *outcome;
  state.oplog().log_operation_complete(
      id, *name,
      "Namespace '" + *name + "' deleted (" + std::to_string(removed.doc_count) + " docs removed)",
      0, Json{{"deleted", removed.deleted}, {"docs_removed", removed.doc_count}, {"name", *name}});
  co_return Json{
      {"deleted", removed.deleted}, {"docs_removed", removed.doc_count}, {"name", *name}};
}

}  // namespace zorv::embedder::api
