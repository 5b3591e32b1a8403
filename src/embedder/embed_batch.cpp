#include "embedder/embed_batch.h"

#include <cmath>
#include <span>
#include <tuple>

#include "embedder/blocking.h"

namespace zorv::embedder {
namespace {

// Only a vector of the level's length whose components are all finite goes into the cache: any
// other would come back on every later call for the same text, failing it until "cache.clear".
bool cacheable(const std::vector<float>& vector, protocol::QualityLevel quality) {
  if (vector.size() != protocol::quality_dimensions(quality)) return false;
  for (float v : vector) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

RpcError embed_failed(const std::string& text) {
  if (text.find("still loading models") != std::string::npos) {
    return RpcError::failed("embedderd is still loading models — please wait and retry");
  }
  return RpcError::failed("embedderd embed failed: " + text);
}

// Answers for a decoded daemon call: the vectors, and the model the daemon named.
struct Decoded {
  Vectors vectors;
  std::optional<std::string> model;
};

// `from_cache` false: every text goes to the daemon (the second pass after a model change).
boost::asio::awaitable<std::expected<EmbeddedBatch, RpcError>> embed_batch_once(
    AppState& state, const std::vector<std::string>& texts, protocol::QualityLevel quality,
    bool from_cache) {
  EmbeddedBatch batch;
  if (texts.empty()) co_return batch;
  co_await state.refresh_daemon_model_if_unsure();

  // The cache is a database: it is read on the blocking pool, never on this loop. Its model is
  // read first: if it changes meanwhile, the hits are of the new one or absent.
  std::string cache_model;
  std::vector<std::optional<std::vector<float>>> cached(texts.size());
  if (from_cache) {
    cached = co_await run_blocking(state, [&] {
      cache_model = state.cache().model();
      return state.cache().get_batch(quality, std::span<const std::string>(texts));
    });
  }
  std::vector<std::size_t> miss_positions;
  std::vector<std::string> miss_texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!cached[i]) {
      miss_positions.push_back(i);
      miss_texts.push_back(texts[i]);
    }
  }

  Vectors fresh;
  if (!miss_texts.empty()) {
    auto body = co_await state.embedderd().embed_answer(miss_texts, quality);
    if (!body) {
      state.daemon_call_failed();
      co_return std::unexpected(embed_failed(body.error().chain()));
    }
    // A batch's answer is megabytes of numbers: parsing and decoding it would hold this loop,
    // and every connection on it, for milliseconds.
    auto decoded = co_await run_bulk(state, [&]() -> std::expected<Decoded, std::string> {
      auto answer = parse_embed_answer(*body);
      if (!answer) return std::unexpected(answer.error().chain());
      Decoded out;
      out.model = std::move(answer->model_id);
      out.vectors.reserve(answer->embeddings.size());
      for (const auto& entry : answer->embeddings) {
        auto vector = decode_entry(entry, answer->precision);
        if (!vector) return std::unexpected(vector.error().chain());
        out.vectors.push_back(std::move(*vector));
      }
      return out;
    });
    if (!decoded) co_return std::unexpected(embed_failed(decoded.error()));
    if (decoded->model && !decoded->model->empty()) {
      co_await state.note_daemon_model(*decoded->model);
      // The hits came from the cache's model, the rest from another one: ask the daemon again
      // for all of them (not the cache, which another request may still be emptying).
      if (*decoded->model != cache_model && miss_texts.size() < texts.size()) {
        co_return co_await embed_batch_once(state, texts, quality, false);
      }
      batch.model = std::move(*decoded->model);
    }
    fresh = std::move(decoded->vectors);
    // A daemon that answers fewer entries than texts would leave holes: refuse the whole call.
    if (fresh.size() < miss_texts.size()) {
      co_return std::unexpected(embed_failed("daemon returned " + std::to_string(fresh.size()) +
                                             " embeddings for " +
                                             std::to_string(miss_texts.size()) + " texts"));
    }
    fresh.resize(miss_texts.size());  // entries beyond the misses are ignored
  }

  Vectors& out = batch.vectors;
  out.resize(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (cached[i]) out[i] = std::move(*cached[i]);
  }
  for (std::size_t k = 0; k < miss_positions.size(); ++k) {
    const std::size_t i = miss_positions[k];
    out[i] = std::move(fresh[k]);
    if (cacheable(out[i], quality)) batch.to_cache.push_back({texts[i], out[i]});
  }
  if (batch.model.empty()) batch.model = cache_model;
  co_return batch;
}

}  // namespace

boost::asio::awaitable<std::expected<EmbeddedBatch, RpcError>> embed_batch(
    AppState& state, const std::vector<std::string>& texts, protocol::QualityLevel quality) {
  co_return co_await embed_batch_once(state, texts, quality, true);
}

boost::asio::awaitable<std::expected<Status, RpcError>> embed_cached_then(
    AppState& state, const std::vector<std::string>& texts, protocol::QualityLevel quality,
    const std::function<Status(const Vectors&)>& use) {
  auto batch = co_await embed_batch(state, texts, quality);
  if (!batch) co_return std::unexpected(batch.error());
  const auto write_cache = [&] {
    if (!batch->to_cache.empty()) state.cache().put_batch(quality, batch->to_cache, batch->model);
    return true;
  };
  const auto apply = [&] { return use(batch->vectors); };
  // Both run on bulk-pool threads at once; what they read stays in this frame until both are
  // done. Neither throws (the cache write logs its failures), so neither cancels the other.
  auto both = co_await run_bulk_both(state, write_cache, apply);
  co_return std::move(std::get<1>(both));
}

}  // namespace zorv::embedder
