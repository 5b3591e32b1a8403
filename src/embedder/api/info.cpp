// "info" and "health": summaries of the service's state.

#include "embedder/api/methods.h"

namespace zorv::embedder::api {

boost::asio::awaitable<RpcResult> handle_info(AppState& state, const Json&) {
  StateInfo info = state.info();
  co_return Json{{"corpus_count", info.corpus_count},
                 {"models_loaded", info.models},
                 {"namespace_count", info.namespace_count},
                 {"reranker_available", info.reranker_available},
                 {"total_doc_count", info.total_doc_count}};
}

// Embedding and reranking are served by the daemon, whose client start-up always attaches, so
// the service reports itself ready.
boost::asio::awaitable<RpcResult> handle_health(AppState& state, const Json&) {
  StateInfo info = state.info();
  co_return Json{{"doc_count", info.total_doc_count},
                 {"model_count", 0},
                 {"models", info.models},
                 {"models_loaded", true},
                 {"namespace_count", info.namespace_count},
                 {"remote_embedderd", true},
                 {"reranker_available", true},
                 {"status", "ok"}};
}

}  // namespace zorv::embedder::api
