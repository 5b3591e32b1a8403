// The "index.*" methods: adding documents (embedded on the way in), reading, deleting, counting
// and emptying the documents of one namespace.
//
// Writes go to the document store before the in-memory index, so that a failed store write leaves
// nothing searchable that would be gone after a restart.

#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/api/typed_params.h"
#include "embedder/storage/db.h"
#include "embedder/storage/types.h"

namespace zorv::embedder::api {
namespace {

constexpr std::array<std::string_view, 2> kAddNames = {"docs", "namespace"};
constexpr std::array<std::string_view, 1> kNamespaceNames = {"namespace"};

std::string not_found_message(const std::string& ns) {
  return "Namespace not found: '" + ns + "'. Create it first with namespace.create";
}

RpcError namespace_not_found(const std::string& ns) {
  return RpcError{rpc_code::kNamespaceNotFound, not_found_message(ns)};
}

// Stores the documents and then adds them to the index. Every vector is checked against the
// index's length first, so that a bad daemon answer changes nothing.
Status write_docs(storage::NamespaceState& space, const std::vector<storage::Doc>& docs,
                  const Vectors& vectors) {
  auto& index = space.index();
  if (docs.size() != vectors.size()) {
    return fail("ID count (" + std::to_string(docs.size()) + ") doesn't match vector count (" +
                std::to_string(vectors.size()) + ")");
  }
  for (const auto& vector : vectors) {
    if (vector.size() != index.dimensions()) {
      return fail("Vector dimension mismatch: expected " + std::to_string(index.dimensions()) +
                  ", got " + std::to_string(vector.size()));
    }
  }
  if (storage::Storage* store = space.storage()) {
    std::vector<storage::DocRecord> records;
    records.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const auto& doc = docs[i];
      records.push_back({doc.id, doc.text, vectors[i], doc.metadata ? &*doc.metadata : nullptr});
    }
    ZORV_RETURN_IF_ERROR(store->put_batch_with_metadata(records));
  }
  std::vector<std::string> ids;
  std::vector<std::optional<Json>> metadata;
  ids.reserve(docs.size());
  metadata.reserve(docs.size());
  for (const auto& doc : docs) {
    ids.push_back(doc.id);
    metadata.push_back(doc.metadata);
  }
  return index.add_with_metadata(ids, vectors, metadata);
}

// Empties the store and then the index; with `remove_file`, also removes the emptied store's
// file. A store that cannot be emptied fails the call before the index is touched.
Status clear_docs(storage::NamespaceState& space, bool remove_file) {
  if (storage::Storage* store = space.storage()) {
    if (auto cleared = store->clear(); !cleared) return cleared;
    // The store closes its file before removing it, so later adds go to a new file instead of
    // an unlinked one. A failure to remove is not an error of the call.
    if (remove_file) (void)store->remove_file();
  }
  space.index().clear();
  return {};
}

// `clear_docs` on the blocking pool for the namespace `ns`; the error to answer with, if any.
boost::asio::awaitable<std::optional<RpcError>> clear_namespace(AppState& state,
                                                                const std::string& ns,
                                                                bool remove_file) {
  co_return co_await run_blocking(state, [&]() -> std::optional<RpcError> {
    bool found = false;
    auto status = state.namespaces().with_namespace(ns, [&](storage::NamespaceState& space) {
      found = true;
      return clear_docs(space, remove_file);
    });
    if (!found) return namespace_not_found(ns);
    if (!status) return RpcError::failed(status.error().chain());
    return std::nullopt;
  });
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_index_add(AppState& state, const Json& params) {
  auto list = normalize_params(params, kAddNames);
  if (!list) co_return std::unexpected(list.error());
  const Json* docs_param = param_at(*list, 0);
  auto docs = storage::docs_from_json(docs_param == nullptr ? Json(nullptr) : *docs_param);
  if (!docs) {
    co_return std::unexpected(RpcError::invalid_params("Invalid docs: " + docs.error().message()));
  }
  const std::string ns = namespace_or_default(param_at(*list, 1));
  const auto config = state.namespaces().get_config(ns);
  if (!config) {
    co_return std::unexpected(RpcError{rpc_code::kNamespaceNotFound,
                                       "Namespace not found: '" + ns + "'. Create it first."});
  }

  Stopwatch watch;
  auto& log = state.oplog();
  const std::size_t n = docs->size();
  const auto op =
      log.log_operation_start(OperationType::AddDocs, ns, "Add " + std::to_string(n) + " docs");
  auto result = [&](std::size_t total) {
    return Json{{"added", n}, {"namespace", ns}, {"quality", config->quality}, {"total", total}};
  };
  if (n == 0) {
    const std::size_t total =
        state.namespaces()
            .with_namespace(ns, [](storage::NamespaceState& space) { return space.doc_count(); })
            .value_or(0);
    log.log_operation_complete(op, ns, "No docs to add", watch.elapsed_ms(), Json{{"added", 0}});
    co_return result(total);
  }

  std::vector<std::string> texts;
  texts.reserve(n);
  for (const auto& doc : *docs) texts.push_back(doc.text);
  auto vectors = co_await state.embed_cached(texts, config->quality);
  if (!vectors) co_return std::unexpected(vectors.error());

  // The store write and the index update run on the blocking pool; the coroutine frame keeps
  // `docs` and `vectors` alive until it is done.
  auto written = co_await run_blocking(state, [&]() -> std::expected<std::size_t, RpcError> {
    bool found = false;
    auto status = state.namespaces().with_namespace(ns, [&](storage::NamespaceState& space) {
      found = true;
      return write_docs(space, *docs, *vectors);
    });
    if (!found) return std::unexpected(RpcError::failed(not_found_message(ns)));
    if (!status) return std::unexpected(RpcError::failed(status.error().chain()));
    return state.namespaces()
        .with_namespace(ns, [](storage::NamespaceState& space) { return space.doc_count(); })
        .value_or(0);
  });
  if (!written) co_return std::unexpected(written.error());
  const std::size_t total = *written;
  log.log_operation_complete(
      op, ns, "Added " + std::to_string(n) + " docs (total: " + std::to_string(total) + ")",
      watch.elapsed_ms(), Json{{"added", n}, {"total", total}});
  co_return result(total);
}

boost::asio::awaitable<RpcResult> handle_index_get(AppState& state, const Json& params) {
  auto p = read_id_params(params);
  if (!p) co_return std::unexpected(p.error());
  const std::string& id = p->id;
  const std::string& ns = p->ns;
  // Unknown namespaces, namespaces without a store, unknown ids and read errors all read as null.
  auto text = state.namespaces().with_namespace(
      ns, [&](storage::NamespaceState& space) -> std::optional<std::string> {
        const storage::Storage* store = space.storage();
        if (store == nullptr) return std::nullopt;
        auto doc = store->get_doc(id);
        return doc ? *doc : std::nullopt;
      });
  Json result = Json::object();
  result["id"] = id;
  result["namespace"] = ns;
  result["text"] = text && *text ? Json(**text) : Json(nullptr);
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_index_delete(AppState& state, const Json& params) {
  auto p = read_id_params(params);
  if (!p) co_return std::unexpected(p.error());
  const std::string& id = p->id;
  const std::string& ns = p->ns;

  Stopwatch watch;
  auto& log = state.oplog();
  const auto op = log.log_operation_start(OperationType::DeleteDocs, ns, "Delete doc '" + id + "'");
  bool found = false;
  // The store first: when it cannot remove the document, the index keeps it too.
  auto deleted =
      state.namespaces().with_namespace(ns, [&](storage::NamespaceState& space) -> Result<bool> {
        found = true;
        bool stored = false;
        if (storage::Storage* store = space.storage()) {
          auto removed = store->remove(id);
          if (!removed) return std::unexpected(removed.error());
          stored = *removed;
        }
        const bool indexed = space.index().remove(id);
        return stored || indexed;
      });
  if (!found) co_return std::unexpected(namespace_not_found(ns));
  if (!deleted) co_return std::unexpected(RpcError::failed(deleted.error().chain()));

  log.log_operation_complete(op, ns, "Doc '" + id + "' " + (*deleted ? "deleted" : "not found"),
                             watch.elapsed_ms(), Json{{"deleted", *deleted}, {"id", id}});
  Json result = Json::object();
  result["deleted"] = *deleted;
  result["id"] = id;
  result["namespace"] = ns;
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_index_count(AppState& state, const Json& params) {
  auto list = normalize_params(params, kNamespaceNames);
  if (!list) co_return std::unexpected(list.error());
  const std::string ns = namespace_or_default(param_at(*list, 0));
  auto counted = state.namespaces().with_namespace(ns, [](storage::NamespaceState& space) {
    return std::pair<std::size_t, QualityLevel>(space.doc_count(), space.quality());
  });
  if (!counted) co_return std::unexpected(namespace_not_found(ns));
  Json result = Json::object();
  result["count"] = counted->first;
  result["namespace"] = ns;
  result["quality"] = counted->second;
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_index_clear(AppState& state, const Json& params) {
  auto list = normalize_params(params, kNamespaceNames);
  if (!list) co_return std::unexpected(list.error());
  const std::string ns = namespace_or_default(param_at(*list, 0));

  Stopwatch watch;
  auto& log = state.oplog();
  const auto op = log.log_operation_start(OperationType::ClearNamespace, ns, "Clear all docs");
  auto failed = co_await clear_namespace(state, ns, false);
  if (failed) co_return std::unexpected(*failed);
  log.log_operation_complete(op, ns, "Namespace cleared", watch.elapsed_ms(), Json::object());
  co_return Json{{"cleared", true}, {"namespace", ns}};
}

boost::asio::awaitable<RpcResult> handle_index_delete_db(AppState& state, const Json& params) {
  auto list = normalize_params(params, kNamespaceNames);
  if (!list) co_return std::unexpected(list.error());
  const std::string ns = namespace_or_default(param_at(*list, 0));
  auto failed = co_await clear_namespace(state, ns, true);
  if (failed) co_return std::unexpected(*failed);
  co_return Json{{"deleted", true}, {"namespace", ns}};
}

}  // namespace zorv::embedder::api
