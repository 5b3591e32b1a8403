#pragma once
// The service's only channel to the embedding daemon: JSON-RPC 2.0 "embed" and "rerank" calls
// POSTed to <base>/rpc, and the GET <base>/health probe. Plain HTTP or https (certificates checked
// against the system trust store, with SNI and host-name verification). Connections are pooled.
//
// Thread safety: one client is shared by every request; any number of calls may run at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "embedder/retrieval/hit.h"

namespace zorv::embedder {

// One decoded embedding entry as it arrived, before its precision is applied.
struct EmbeddingEntry {
  bool values_is_array = false;
  bool values_all_numbers = true;  // every element is a JSON number
  bool values_all_i8 = true;       // every element is an integer in -128 ... 127
  std::vector<double> values;      // the numbers, in order
  std::optional<std::string> precision;
  std::optional<float> scale;
};

struct EmbedResponse {
  std::vector<EmbeddingEntry> embeddings;
  std::optional<std::string> precision;
  // The identity of the model that made the vectors, when the daemon names it ("model_id", a
  // string; any other value counts as absent).
  std::optional<std::string> model_id;
};

// What the daemon's GET /health says of its model. Empty `id`: the daemon does not say.
struct DaemonModel {
  std::string id;             // "model_id", else "model"
  std::string name;           // "model"
  nlohmann::json dimensions;  // "dimensions" as given (per quality level), null when absent

  friend bool operator==(const DaemonModel&, const DaemonModel&) = default;
};

// Reads a /health body. Never fails: a body that is not a JSON object, or lacks the members,
// gives an empty model.
DaemonModel parse_health_body(std::string_view body);

// One reranked candidate: id, score and optional metadata, as the index's hits.
using RerankHit = retrieval::Hit;

struct RerankDoc {
  std::string id;
  std::string text;
};

// Applies the entry's effective precision ("int8" -> codes times scale/127; anything else ->
// plain numbers) and returns the components.
Result<std::vector<float>> decode_entry(const EmbeddingEntry& entry,
                                        const std::optional<std::string>& response_precision);

// Parses the body of an "embed" answer. Errors are decoding errors, daemon errors
// ("embedderd embed error {code}: {message}") or the "neither result nor error" error.
Result<EmbedResponse> parse_embed_answer(std::string_view body);
// Parses the body of a "rerank" answer; no result and no error gives an empty list.
Result<std::vector<RerankHit>> parse_rerank_answer(std::string_view body);

class EmbedderdClient {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kRequestTimeout{120};

  // Trims trailing "/" from the base URL and derives the "/rpc" and "/health" URLs. Fails only
  // when the HTTP client itself cannot be built (TLS set-up).
  static Result<std::shared_ptr<EmbedderdClient>> create(std::string_view base_url);
  ~EmbedderdClient();

  const std::string& rpc_url() const;
  const std::string& health_url() const;

  // True exactly when GET <health_url> answers 200-299 within `timeout`.
  boost::asio::awaitable<bool> health(std::chrono::milliseconds timeout);
  // The model the daemon reports on /health, or nullopt when it does not answer 200-299 within
  // `timeout`.
  boost::asio::awaitable<std::optional<DaemonModel>> health_model(
      std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<EmbedResponse>> embed(const std::vector<std::string>& texts,
                                                      std::uint8_t quality);
  // The "embed" call without its parse: the answer's body, for `parse_embed_answer`. A large
  // batch's answer takes milliseconds to parse, which a caller on an event loop does elsewhere.
  boost::asio::awaitable<Result<std::string>> embed_answer(const std::vector<std::string>& texts,
                                                           std::uint8_t quality);
  boost::asio::awaitable<Result<std::vector<RerankHit>>> rerank(std::string_view query,
                                                                const std::vector<RerankDoc>& docs,
                                                                std::optional<std::uint32_t> top_k);

  struct Impl;

 private:
  explicit EmbedderdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::embedder
