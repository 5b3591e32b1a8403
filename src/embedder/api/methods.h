#pragma once
// The method table of the JSON-RPC API and the dispatcher.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "embedder/rpc.h"
#include "embedder/state.h"

namespace zorv::embedder::api {

using Handler = boost::asio::awaitable<RpcResult> (*)(AppState& state, const Json& params);

// The handler of a method name (exact, case-sensitive), or nullptr.
Handler find_method(std::string_view method);

// Runs the request's handler; an unknown method gives -32601 "Method not found: <name>".
boost::asio::awaitable<RpcResult> dispatch(AppState& state, const JsonRpcRequest& request);

// Handlers, one per method, grouped by family (one file each).
#define ZORV_HANDLER(name) \
  boost::asio::awaitable<RpcResult> name(AppState& state, const Json& params)

// logging.cpp
ZORV_HANDLER(handle_logs_get);
ZORV_HANDLER(handle_logs_clear);
ZORV_HANDLER(handle_logs_stream_get);
// info.cpp
ZORV_HANDLER(handle_info);
ZORV_HANDLER(handle_health);
// stats.cpp
ZORV_HANDLER(handle_stats);
ZORV_HANDLER(handle_corpus_download_status);
ZORV_HANDLER(handle_corpus_job_status);
// corpus.cpp, corpus_load.cpp, corpus_benchmark.cpp
ZORV_HANDLER(handle_corpus_stats);
ZORV_HANDLER(handle_corpus_download);
ZORV_HANDLER(handle_corpus_load);
ZORV_HANDLER(handle_corpus_load_batch);
ZORV_HANDLER(handle_corpus_benchmark);
// jobs.cpp
ZORV_HANDLER(handle_jobs_list);
ZORV_HANDLER(handle_jobs_status);
ZORV_HANDLER(handle_jobs_cancel);
// cache.cpp
ZORV_HANDLER(handle_cache_stats);
ZORV_HANDLER(handle_cache_clear);
// namespace.cpp
ZORV_HANDLER(handle_namespace_list);
ZORV_HANDLER(handle_namespace_stats);
ZORV_HANDLER(handle_namespace_create);
ZORV_HANDLER(handle_namespace_delete);
ZORV_HANDLER(handle_namespace_compact);
ZORV_HANDLER(handle_namespace_backup);
ZORV_HANDLER(handle_namespace_restore);
ZORV_HANDLER(handle_namespace_reembed);
// index.cpp
ZORV_HANDLER(handle_index_add);
ZORV_HANDLER(handle_index_get);
ZORV_HANDLER(handle_index_list);
ZORV_HANDLER(handle_index_delete);
ZORV_HANDLER(handle_index_count);
ZORV_HANDLER(handle_index_clear);
ZORV_HANDLER(handle_index_delete_where);
ZORV_HANDLER(handle_index_delete_db);
// search.cpp
ZORV_HANDLER(handle_search);
ZORV_HANDLER(handle_rerank);
// embed.cpp
ZORV_HANDLER(handle_embed);
// vectors.cpp
ZORV_HANDLER(handle_vectors_add);
ZORV_HANDLER(handle_vectors_get);
ZORV_HANDLER(handle_vectors_search);
ZORV_HANDLER(handle_vectors_delete);
// kvs.cpp
ZORV_HANDLER(handle_kvs_set);
ZORV_HANDLER(handle_kvs_get);
ZORV_HANDLER(handle_kvs_delete);
ZORV_HANDLER(handle_kvs_list);
ZORV_HANDLER(handle_kvs_clear);

#undef ZORV_HANDLER

}  // namespace zorv::embedder::api
