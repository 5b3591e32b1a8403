#pragma once
// Answers the JSON-RPC calls of the daemon ("embed" and "rerank") from a request body. Small calls
// are computed on the calling thread; large ones are parsed, split and computed on the work pool,
// and their answer comes back in pieces that are written to the socket without being joined.
//
// Thread safety: `handle` may run on any number of threads at once.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embedderd/embedding_model.h"
#include "embedderd/work_pool.h"

namespace zorv::embedderd {

// A JSON-RPC answer as consecutive pieces of one JSON text.
struct RpcAnswer {
  std::vector<std::string> parts;

  std::size_t size() const;
  std::string joined() const;
};

class RpcDispatcher {
 public:
  RpcDispatcher(std::shared_ptr<const EmbeddingModel> model, std::shared_ptr<WorkPool> pool);

  // The answer to one request body (always a JSON-RPC response, an error one included).
  boost::asio::awaitable<RpcAnswer> handle(std::string body) const;

  const EmbeddingModel& model() const { return *model_; }
  // The model's identity (EmbeddingModel::identity), computed once.
  const std::string& model_identity() const { return identity_; }

 private:
  std::shared_ptr<const EmbeddingModel> model_;
  std::string identity_;
  std::shared_ptr<WorkPool> pool_;
};

}  // namespace zorv::embedderd
