// The "index.*" methods: adding documents (embedded on the way in), reading, deleting, counting
// and emptying the documents of one namespace.
//
// The namespace's collection does the work and keeps its store and index in step; the handlers
// read parameters, record operations and shape answers.

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/api/result_shaping.h"
#include "embedder/api/typed_params.h"
#include "embedder/embed_batch.h"
#include "embedder/storage/collection.h"
#include "embedder/storage/types.h"

namespace zorv::embedder::api {
namespace {

// The order here is the positional order. Adding takes the documents first and the namespace
// second, while the methods with a filter below take the namespace first.
constexpr std::array<std::string_view, 2> kAddNames = {"docs", "namespace"};
constexpr std::array<std::string_view, 1> kNamespaceNames = {"namespace"};
constexpr std::array<std::string_view, 2> kCountNames = {"namespace", "where"};
constexpr std::array<std::string_view, 2> kDeleteWhereNames = {"namespace", "where"};

// The answer to a failed change: a namespace deleted meanwhile reads as not found.
RpcError change_failed(const storage::Collection& collection, const Error& error) {
  // A collection found earlier can be retired while the work waits on a pool, so the flag is
  // looked at after the failure and takes precedence over the storage error.
  if (collection.retired()) return namespace_not_found(collection.name());
  return RpcError::failed(error.chain());
}

// Empties the namespace `ns` on the blocking pool (with `remove_file`, also removes the emptied
// store's file); the error to answer with, if any.
boost::asio::awaitable<std::optional<RpcError>> clear_namespace(AppState& state,
                                                                const std::string& ns,
                                                                bool remove_file) {
  auto collection = state.namespaces().find(ns);
  if (!collection) co_return namespace_not_found(ns);
  // The lambda captures by reference. That holds because this coroutine's frame, with `collection`
  // in it, stays suspended until the work is done, and because callers await this coroutine at
  // once, which keeps their `ns` alive.
  auto cleared = co_await run_bulk(state, [&] { return collection->clear(remove_file); });
  if (!cleared) co_return change_failed(*collection, cleared.error());
  // An empty optional means success here, so callers test for a value to find a failure.
  co_return std::nullopt;
}

}  // namespace

// The documents and the namespace are checked before the operation is logged, so a call refused
// for either leaves no entry from this handler. After that the texts are embedded at the
// collection's level and handed to `store`, and the total is read once the write has finished.
boost::asio::awaitable<RpcResult> handle_index_add(AppState& state, const Json& params) {
  auto list = normalize_params(params, kAddNames);
  if (!list) co_return std::unexpected(list.error());
  const Json* docs_param = param_at(*list, 0);
  // Absent docs are passed on as null, so both cases go through the same reader and its error
  // message.
  auto docs = storage::docs_from_json(docs_param == nullptr ? Json(nullptr) : *docs_param);
  if (!docs) {
    co_return std::unexpected(RpcError::invalid_params("Invalid docs: " + docs.error().message()));
  }
  const std::string ns = namespace_or_default(param_at(*list, 1));
  const auto collection = state.namespaces().find(ns);
  if (!collection) {
    // Adding does not create a namespace on the way; the hint is passed along for the not-found
    // answer.
    co_return std::unexpected(namespace_not_found(ns, storage::NotFoundHint::kCreateFirst));
  }
  // The level comes from the collection and not from the caller, so that new vectors are made at
  // the same level as the namespace.
  const protocol::QualityLevel quality = collection->quality();

  Stopwatch watch;
  auto& log = state.oplog();
  const std::size_t n = docs->size();
  const auto op =
      log.log_operation_start(OperationType::AddDocs, ns, "Add " + std::to_string(n) + " docs");
  // The total is an argument because it has to be counted at the moment of answering; both the
  // empty and the normal exit build their answer here.
  auto result = [&](std::size_t total) {
    return Json{{"added", n}, {"namespace", ns}, {"quality", quality}, {"total", total}};
  };
  // An empty list ends here without asking the daemon for anything or writing to the store, and
  // still reports the current total.
  if (n == 0) {
    const std::size_t total = collection->count();
    log.log_operation_complete(op, ns, "No docs to add", watch.elapsed_ms(), Json{{"added", 0}});
    co_return result(total);
  }

  // The texts keep the order of `docs`, since the collection later receives documents and vectors
  // as two separate lists.
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const auto& doc : *docs) texts.push_back(doc.text);
  // The store write and the index update run on the bulk pool beside the cache write of the new
  // vectors; the coroutine frame keeps `docs` alive until both are done. A bad daemon answer
  // changes nothing: the collection checks every vector first.
  const std::function<Status(const Vectors&)> store = [&](const Vectors& vectors) {
    // The daemon's model is read when the store step runs, with the vectors already at hand, and
    // not when the request arrives.
    return collection->add_documents(*docs, vectors, state.daemon_model());
  };
  auto written = co_await embed_cached_then(state, texts, quality, store);
  // There are two layers of failure: the outer one already is an RPC error and is passed on, while
  // the inner one is the status of the store step and has to be wrapped.
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return std::unexpected(RpcError::failed(written->error().chain()));
  // Counted afresh after the write and not computed as the old count plus `n`, so it also reflects
  // changes other calls made meanwhile.
  const std::size_t total = collection->count();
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
  std::optional<std::string> text;
  if (auto collection = state.namespaces().find(ns)) {
    // `text` gives a result around an optional; `value_or(std::nullopt)` folds a read error into
    // "no text". The collection is declared in the `if`, so it lives until the awaited read is
    // over.
    text =
        co_await run_blocking(state, [&] { return collection->text(id).value_or(std::nullopt); });
  }
  Json result = Json::object();
  result["id"] = id;
  result["namespace"] = ns;
  // The test is on the optional and not on its content, so a document with an empty text reads as
  // "" and not as null.
  result["text"] = text ? Json(*text) : Json(nullptr);
  co_return result;
}

// An unknown id is not an error: the operation completes as "not found" and the answer has
// "deleted": false. Only an unknown namespace or a failed removal is answered with an error.
boost::asio::awaitable<RpcResult> handle_index_delete(AppState& state, const Json& params) {
  auto p = read_id_params(params);
  if (!p) co_return std::unexpected(p.error());
  const std::string& id = p->id;
  const std::string& ns = p->ns;

  Stopwatch watch;
  auto& log = state.oplog();
  const auto op = log.log_operation_start(OperationType::DeleteDocs, ns, "Delete doc '" + id + "'");
  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  auto deleted = co_await run_blocking(state, [&] { return collection->remove(id); });
  if (!deleted) co_return std::unexpected(change_failed(*collection, deleted.error()));

  log.log_operation_complete(op, ns, "Doc '" + id + "' " + (*deleted ? "deleted" : "not found"),
                             watch.elapsed_ms(), Json{{"deleted", *deleted}, {"id", id}});
  Json result = Json::object();
  result["deleted"] = *deleted;
  result["id"] = id;
  result["namespace"] = ns;
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_index_count(AppState& state, const Json& params) {
  auto list = normalize_params(params, kCountNames);
  if (!list) co_return std::unexpected(list.error());
  const std::string ns = namespace_or_default(param_at(*list, 0));
  auto where = read_where(param_at(*list, 1));
  if (!where) co_return std::unexpected(where.error());
  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  Json result = Json::object();
  // `where` holds an optional inside its result: the check above ruled out a bad expression, and
  // this one tells whether there is a filter at all. Without one the collection's own count is
  // enough and no pool is needed.
  if (*where) {
    // Deciding every document's metadata is a scan: off the event loop.
    result["count"] =
        co_await run_blocking(state, [&] { return collection->count_where(**where); });
  } else {
    result["count"] = collection->count();
  }
  result["namespace"] = ns;
  result["quality"] = collection->quality();
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_index_delete_where(AppState& state, const Json& params) {
  auto list = normalize_params(params, kDeleteWhereNames);
  if (!list) co_return std::unexpected(list.error());
  const std::string ns = namespace_or_default(param_at(*list, 0));
  const Json* where_param = param_at(*list, 1);
  // An absent filter is refused here with a message of its own, which also makes the pointer valid
  // for the log entry below.
  if (where_param == nullptr) {
    co_return std::unexpected(RpcError::invalid_params("Invalid where: required"));
  }
  auto where = read_where(where_param);
  if (!where) co_return std::unexpected(where.error());
  // Deleting everything stays "index.clear": an expression that matches all says nothing.
  if (!*where) {
    co_return std::unexpected(RpcError::invalid_params(
        "Invalid where: expected a non-empty expression (\"index.clear\" deletes every "
        "document)"));
  }

  Stopwatch watch;
  auto& log = state.oplog();
  // The expression goes into the log as the caller gave it, so the entry shows what selected the
  // documents.
  const auto op = log.log_operation_start(OperationType::DeleteDocs, ns,
                                          "Delete docs where " + json::dump(*where_param));
  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  // Removal by filter runs on the bulk pool, as adding and clearing do, while removing a single id
  // uses the ordinary blocking one.
  auto deleted = co_await run_bulk(state, [&] { return collection->remove_where(**where); });
  if (!deleted) co_return std::unexpected(change_failed(*collection, deleted.error()));
  log.log_operation_complete(op, ns, std::to_string(*deleted) + " docs deleted", watch.elapsed_ms(),
                             Json{{"deleted", *deleted}});
  co_return Json{{"deleted", *deleted}, {"namespace", ns}};
}

// Empties the namespace but passes false for `remove_file`, so the request does not ask for the
// store's file to go.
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
  // The flag can be a constant because every failure has already returned an error above.
  co_return Json{{"cleared", true}, {"namespace", ns}};
}

// Takes the same path as "index.clear" but also asks for the emptied store's file to be removed.
// The handler itself does not take the namespace out of the manager.
boost::asio::awaitable<RpcResult> handle_index_delete_db(AppState& state, const Json& params) {
  auto list = normalize_params(params, kNamespaceNames);
  if (!list) co_return std::unexpected(list.error());
  const std::string ns = namespace_or_default(param_at(*list, 0));
  auto failed = co_await clear_namespace(state, ns, true);
  if (failed) co_return std::unexpected(*failed);
  co_return Json{{"deleted", true}, {"namespace", ns}};
}

}  // namespace zorv::embedder::api
