/*
 * Turns a request's method name into the coroutine that answers it. The name is looked up in one
 * constant, process-wide hash map of function pointers; the handler found there is awaited with
 * the request's params and its result is handed back unchanged. An unknown name ends as an error
 * result, not as an exception.
 */
#include "embedder/api/methods.h"

#include <unordered_map>

namespace zorv::embedder::api {
namespace {

const std::unordered_map<std::string_view, Handler>& table() {
  // Built on the first call, under the language's guarantee that concurrent first calls initialize
  // a static once. The string_view keys point at string literals, which live as long as the
  // program, so they can't dangle. If a name were entered twice, only one entry would be kept,
  // without an error.
  static const std::unordered_map<std::string_view, Handler> methods{
      {"info", &handle_info},
      {"health", &handle_health},
      {"stats", &handle_stats},
      {"namespace.list", &handle_namespace_list},
      {"namespace.stats", &handle_namespace_stats},
      {"namespace.create", &handle_namespace_create},
      {"namespace.delete", &handle_namespace_delete},
      {"namespace.compact", &handle_namespace_compact},
      {"namespace.backup", &handle_namespace_backup},
      {"namespace.restore", &handle_namespace_restore},
      {"namespace.reembed", &handle_namespace_reembed},
      {"cache.stats", &handle_cache_stats},
      {"cache.clear", &handle_cache_clear},
      {"corpus.download_status", &handle_corpus_download_status},
      {"corpus.job_status", &handle_corpus_job_status},
      {"corpus.stats", &handle_corpus_stats},
      {"corpus.download", &handle_corpus_download},
      {"corpus.load", &handle_corpus_load},
      {"corpus.load_batch", &handle_corpus_load_batch},
      {"corpus.benchmark", &handle_corpus_benchmark},
      {"embed", &handle_embed},
      {"search", &handle_search},
      {"rerank", &handle_rerank},
      {"index.add", &handle_index_add},
      {"index.get", &handle_index_get},
      {"index.list", &handle_index_list},
      {"index.delete", &handle_index_delete},
      {"index.count", &handle_index_count},
      {"index.clear", &handle_index_clear},
      {"index.delete_where", &handle_index_delete_where},
      {"index.delete_db", &handle_index_delete_db},
      {"vectors.add", &handle_vectors_add},
      {"vectors.get", &handle_vectors_get},
      {"vectors.search", &handle_vectors_search},
      {"vectors.delete", &handle_vectors_delete},
      {"kvs.set", &handle_kvs_set},
      {"kvs.get", &handle_kvs_get},
      {"kvs.delete", &handle_kvs_delete},
      {"kvs.list", &handle_kvs_list},
      {"kvs.clear", &handle_kvs_clear},
      {"logs.get", &handle_logs_get},
      {"logs.clear", &handle_logs_clear},
      {"logs.stream", &handle_logs_stream_get},
      {"jobs.list", &handle_jobs_list},
      {"jobs.status", &handle_jobs_status},
      {"jobs.cancel", &handle_jobs_cancel},
  };
  return methods;
}

}  // namespace

Handler find_method(std::string_view method) {
  const auto& t = table();
  auto it = t.find(method);
  return it == t.end() ? nullptr : it->second;
}

// The coroutine holds references, so state and request must outlive the awaited result. The
// handler gets a reference to request.params, not a copy, and may still read it after suspending.
boost::asio::awaitable<RpcResult> dispatch(AppState& state, const JsonRpcRequest& request) {
  Handler handler = find_method(request.method);
  if (handler == nullptr) co_return std::unexpected(RpcError::method_not_found(request.method));
  co_return co_await handler(state, request.params);
}

}  // namespace zorv::embedder::api
