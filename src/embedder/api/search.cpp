// "search" (semantic, keyword or hybrid search in a namespace, optionally reranked) and "rerank"
// (reranking of documents the caller supplies).

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/api/result_shaping.h"
#include "embedder/api/typed_params.h"
#include "embedder/retrieval/diversify.h"
#include "embedder/retrieval/filters.h"
#include "embedder/retrieval/fusion.h"
#include "embedder/storage/collection.h"
#include "embedder/storage/types.h"

namespace zorv::embedder::api {
namespace {

// The five parameters every caller knows, then those of keyword and hybrid search, then those
// that filter and shape the results.
constexpr std::array<std::string_view, 11> kSearchNames = {
    "query", "top_k", "namespace", "rerank",  "filters",  "mode",
    "alpha", "where", "min_score", "max_per", "diversity"};
constexpr std::array<std::string_view, 3> kRerankNames = {"query", "docs", "top_k"};
constexpr std::uint32_t kDefaultTopK = 10;
// Candidates that max_per and diversity choose from at least, and the deepest list a max_per
// refill asks for (with a rerank, every candidate goes to the reranker).
constexpr std::size_t kDiverseDepth = 50;
constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kMaxRerankDepth = 1000;
// Hybrid search weighs the vector side by this much unless the caller says otherwise: on the
// TriviaQA corpora (bench/hybrid_quality/measure.py) it keeps the keyword side's recall on every
// query set within 0.005 while the vectors still break its ties; heavier weights cost recall on
// long chunks, where a vector cannot hold all their words.
constexpr float kDefaultAlpha = 0.1f;

enum class Mode { dense, keyword, hybrid };

Result<Mode> read_mode(const Json* value) {
  if (value == nullptr) return Mode::dense;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text == "dense") return Mode::dense;
    if (text == "keyword") return Mode::keyword;
    if (text == "hybrid") return Mode::hybrid;
  }
  return fail("expected one of \"dense\", \"keyword\", \"hybrid\", got " + describe(*value));
}

Result<float> read_alpha(const Json* value) {
  if (value == nullptr) return kDefaultAlpha;
  if (value->is_number()) {
    const double alpha = value->get<double>();
    if (alpha >= 0.0 && alpha <= 1.0) return static_cast<float>(alpha);
  }
  return fail("expected a number from 0 to 1, got " + describe(*value));
}

// An object whose every member is a string; anything else means no filtering.
retrieval::Filters read_filters(const Json* value) {
  retrieval::Filters filters;
  if (value == nullptr || !value->is_object()) return filters;
  for (const auto& [key, required] : value->items()) {
    if (!required.is_string()) return {};
    filters.emplace(key, required.get<std::string>());
  }
  return filters;
}

// Hit objects with the stored text of each hit (null when the namespace holds none).
Json hits_with_texts(const std::vector<storage::Hit>& hits,
                     const std::unordered_map<std::string, std::string>& texts) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    Json item = storage::hit_to_json(hit);
    auto it = texts.find(hit.id);
    item["text"] = it == texts.end() ? Json(nullptr) : Json(it->second);
    out.push_back(std::move(item));
  }
  return out;
}

Json score_or_null(std::optional<float> score) {
  return score ? json::f32(*score) : Json(nullptr);
}

// Splits searched hits into the hits and a map of their texts.
void take_hits(std::vector<storage::TextHit>& searched, std::vector<storage::Hit>& hits,
               std::unordered_map<std::string, std::string>& texts) {
  hits.reserve(hits.size() + searched.size());
  for (auto& [hit, text] : searched) {
    if (text) texts.emplace(hit.id, std::move(*text));
    hits.push_back(std::move(hit));
  }
}

// The hits at `positions`, in that order.
std::vector<storage::Hit> pick(std::vector<storage::Hit> hits,
                               const std::vector<std::size_t>& positions) {
  std::vector<storage::Hit> out;
  out.reserve(positions.size());
  for (const std::size_t p : positions) out.push_back(std::move(hits[p]));
  return out;
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_search(AppState& state, const Json& params) {
  auto list = normalize_params(params, kSearchNames);
  if (!list) co_return std::unexpected(list.error());
  auto query = read_string(param_at(*list, 0));
  if (!query) {
    co_return std::unexpected(
        RpcError::invalid_params("Invalid query: " + query.error().message()));
  }
  const std::uint32_t top_k = low_u32(param_at(*list, 1)).value_or(kDefaultTopK);
  const std::string ns = namespace_or_default(param_at(*list, 2));
  const Json* rerank_param = param_at(*list, 3);
  const bool rerank =
      rerank_param == nullptr || !rerank_param->is_boolean() || rerank_param->get<bool>();
  const retrieval::Filters filters = read_filters(param_at(*list, 4));
  auto mode = read_mode(param_at(*list, 5));
  if (!mode) {
    co_return std::unexpected(RpcError::invalid_params("Invalid mode: " + mode.error().message()));
  }
  auto alpha = read_alpha(param_at(*list, 6));
  if (!alpha) {
    co_return std::unexpected(
        RpcError::invalid_params("Invalid alpha: " + alpha.error().message()));
  }
  ResultShaping shaping;
  {
    auto where = read_where(param_at(*list, 7));
    if (!where) co_return std::unexpected(where.error());
    shaping.where = std::move(*where);
    auto min_score = read_min_score(param_at(*list, 8));
    if (!min_score) co_return std::unexpected(min_score.error());
    shaping.min_score = *min_score;
    auto max_per = read_max_per(param_at(*list, 9));
    if (!max_per) co_return std::unexpected(max_per.error());
    shaping.max_per = std::move(*max_per);
    auto diversity = read_diversity(param_at(*list, 10));
    if (!diversity) co_return std::unexpected(diversity.error());
    shaping.diversity = *diversity;
  }
  const retrieval::Where* where = shaping.where_or_null();

  auto& log = state.oplog();
  std::string started = "Search '" + *query + "' top_k=" + std::to_string(top_k);
  if (*mode == Mode::keyword) started += " mode=keyword";
  if (*mode == Mode::hybrid) started += " mode=hybrid";
  const auto op = log.log_operation_start(OperationType::Search, ns, started);

  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  const protocol::QualityLevel quality = collection->quality();
  const std::vector<std::string> query_texts{*query};
  // The ranked list that the rerank and the result shaping choose from: twice top_k for a
  // rerank, and deeper when hits are chosen for diversity; a max_per that leaves fewer than top_k
  // hits asks again for a deeper list, up to kMaxDepth (kMaxRerankDepth with a rerank).
  std::size_t wanted = rerank ? 2 * std::size_t{top_k} : std::size_t{top_k};
  if (shaping.diversifies()) {
    wanted = std::max({wanted, 4 * std::size_t{top_k}, kDiverseDepth});
  }
  // The query's vector, once it is known (a cache hit or an embedding).
  std::optional<std::vector<float>> query_vector;

  std::vector<storage::Hit> hits;
  std::unordered_map<std::string, std::string> texts;
  // Each side's own score of the hits, for keyword and hybrid answers.
  std::unordered_map<std::string, std::pair<std::optional<float>, std::optional<float>>> sides;
  for (;;) {
    hits.clear();
    texts.clear();
    sides.clear();
    // Hybrid search fuses deeper lists of both sides than it returns.
    const std::size_t candidates =
        *mode == Mode::hybrid ? std::max<std::size_t>(4 * std::size_t{top_k}, 50) : wanted;
    const std::size_t per_side = std::max(candidates, wanted);

    using Searched = Result<std::vector<storage::TextHit>>;
    // Hybrid search reads no texts for the candidates of either side, only for the fused hits.
    const storage::Texts side_texts =
        *mode == Mode::hybrid ? storage::Texts::skip : storage::Texts::attach;
    // The scan reads every vector of the namespace, so it runs on the blocking pool and never
    // holds an event loop; the candidates' texts are read there too, from one read transaction.
    // A query asked before has its vector in the cache: reading it there as well makes one trip
    // to the pool instead of two (each trip wakes a pool thread, then this loop again).
    const auto dense_side = [&]() -> std::optional<Searched> {
      if (!query_vector) {
        auto cached = state.cache().get_batch(quality, std::span<const std::string>(query_texts));
        if (cached.empty() || !cached.front()) return std::nullopt;
        query_vector = std::move(*cached.front());
      }
      return collection->search(*query_vector, per_side, filters, where, side_texts);
    };
    const auto keyword_side = [&]() -> Searched {
      return collection->keyword_search(*query, per_side, filters, where, side_texts);
    };
    std::optional<Searched> dense_searched;
    Searched keyword_searched;
    // A short scan for a query whose vector is in memory runs here on the event loop, and so do
    // the hits' texts when they were read lately: a repeated search of a small namespace then
    // costs no trip to the pool and no read transaction.
    const bool short_scan = *mode != Mode::keyword && collection->scan_is_short();
    if (short_scan && !query_vector) query_vector = state.cache().get_recent(quality, *query);
    if (*mode == Mode::dense && short_scan && query_vector) {
      auto found =
          collection->search(*query_vector, per_side, filters, where, storage::Texts::skip);
      if (found && !collection->attach_recent_texts(*found)) {
        co_await run_blocking(state, [&] {
          collection->attach_texts(*found);
          return true;
        });
      }
      dense_searched = std::move(found);
    } else if (*mode == Mode::hybrid && short_scan && query_vector) {
      // The keyword side on the pool (its cost grows with the query's postings, which the
      // namespace's size does not bound) while the short scan runs here.
      auto [keyword_found, dense_found] =
          co_await run_blocking_beside(state, keyword_side, dense_side);
      keyword_searched = std::move(keyword_found);
      dense_searched = std::move(dense_found);
    } else if (*mode == Mode::hybrid) {
      // Both sides at once, on two pool threads: the keyword search takes no longer than the
      // scan, so hybrid costs about what the scan costs.
      auto [dense_found, keyword_found] =
          co_await run_blocking_both(state, dense_side, keyword_side);
      dense_searched = std::move(dense_found);
      keyword_searched = std::move(keyword_found);
    } else if (*mode == Mode::dense) {
      dense_searched = co_await run_blocking(state, dense_side);
    } else {
      keyword_searched = co_await run_blocking(state, keyword_side);
    }
    std::vector<storage::TextHit> dense;
    if (*mode != Mode::keyword) {
      if (!dense_searched) {
        auto vectors = co_await state.embed_cached(query_texts, quality);
        if (!vectors) co_return std::unexpected(vectors.error());
        if (vectors->empty())
          co_return std::unexpected(RpcError::failed("embedderd returned no vector"));
        query_vector = std::move(vectors->front());
        dense_searched = co_await run_blocking(state, [&] {
          return collection->search(*query_vector, per_side, filters, where, side_texts);
        });
      }
      if (!*dense_searched) {
        co_return std::unexpected(RpcError::failed(dense_searched->error().message()));
      }
      dense = std::move(**dense_searched);
    }
    std::vector<storage::TextHit> keyword;
    std::vector<retrieval::FusedHit> fused;
    if (*mode != Mode::dense) {
      if (!keyword_searched) {
        co_return std::unexpected(RpcError::failed(keyword_searched.error().message()));
      }
      keyword = std::move(*keyword_searched);
    }
    if (*mode == Mode::hybrid) {
      // Fusing a hundred candidates is short work; the fused hits' texts come from one read
      // transaction on the pool.
      std::vector<storage::Hit> dense_hits;
      std::vector<storage::Hit> keyword_hits;
      take_hits(dense, dense_hits, texts);
      take_hits(keyword, keyword_hits, texts);
      fused = retrieval::fuse(dense_hits, keyword_hits, *alpha, wanted);
      std::vector<std::string> ids;
      ids.reserve(fused.size());
      for (const auto& hit : fused) ids.push_back(hit.hit.id);
      // Texts read lately come from memory, without a trip to the pool.
      auto read = collection->recent_texts(ids);
      if (!read) read = co_await run_blocking(state, [&] { return collection->texts(ids); });
      for (auto& [id, text] : *read) texts.emplace(std::move(id), std::move(text));
    }

    if (*mode == Mode::dense) {
      take_hits(dense, hits, texts);
    } else if (*mode == Mode::keyword) {
      for (const auto& found : keyword) sides[found.hit.id] = {std::nullopt, found.hit.score};
      take_hits(keyword, hits, texts);
    } else {
      for (auto& one : fused) {
        sides[one.hit.id] = {one.dense, one.keyword};
        hits.push_back(std::move(one.hit));
      }
    }
    // Whether a deeper list could hold more hits: this one was as long as asked for.
    const bool more_exist = hits.size() >= wanted && wanted < collection->count();

    if (rerank) {
      // Candidates without a stored text are not sent to the reranker. The reranker knows
      // nothing of metadata: the hits keep the index's.
      std::unordered_map<std::string, std::optional<Json>> metadata;
      if (shaping.max_per) {
        for (auto& hit : hits) metadata.emplace(hit.id, std::move(hit.metadata));
      }
      std::vector<RerankDoc> docs;
      for (const auto& hit : hits) {
        if (auto it = texts.find(hit.id); it != texts.end()) {
          docs.push_back(RerankDoc{hit.id, it->second});
        }
      }
      if (!docs.empty()) {
        auto reranked = co_await state.rerank_via(*query, docs, std::nullopt);
        if (!reranked) co_return std::unexpected(reranked.error());
        hits = std::move(*reranked);
      }
      for (auto& hit : hits) {
        if (auto it = metadata.find(hit.id); it != metadata.end()) hit.metadata = it->second;
      }
    }

    if (shaping.min_score) {
      std::erase_if(hits, [&](const storage::Hit& hit) { return hit.score < *shaping.min_score; });
    }
    if (shaping.max_per) {
      std::vector<std::optional<Json>> metadata;
      metadata.reserve(hits.size());
      for (const auto& hit : hits) metadata.push_back(hit.metadata);
      const auto kept = retrieval::limit_per_value(metadata, shaping.max_per->path,
                                                   shaping.max_per->count, hits.size());
      if (kept.size() < top_k && kept.size() < hits.size() && more_exist &&
          wanted < (rerank ? kMaxRerankDepth : kMaxDepth)) {
        wanted = std::min(4 * wanted, rerank ? kMaxRerankDepth : kMaxDepth);
        continue;
      }
      hits = pick(std::move(hits), kept);
    }
    if (shaping.diversity) {
      std::vector<float> scores;
      std::vector<std::vector<float>> vectors;
      scores.reserve(hits.size());
      for (const auto& hit : hits) scores.push_back(hit.score);
      vectors = co_await run_blocking(state, [&] {
        std::vector<std::vector<float>> out;
        out.reserve(hits.size());
        for (const auto& hit : hits)
          out.push_back(collection->vector(hit.id).value_or(std::vector<float>{}));
        return out;
      });
      hits =
          pick(std::move(hits), retrieval::mmr_order(scores, vectors, *shaping.diversity, top_k));
    }
    break;
  }
  if (hits.size() > top_k) hits.resize(top_k);

  Json result = Json::object();
  result["hits"] = hits_with_texts(hits, texts);
  if (*mode != Mode::dense) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto it = sides.find(hits[i].id);
      const auto [dense_score, keyword_score] =
          it == sides.end() ? std::pair<std::optional<float>, std::optional<float>>{} : it->second;
      result["hits"][i]["scores"] =
          Json{{"dense", score_or_null(dense_score)}, {"keyword", score_or_null(keyword_score)}};
    }
  }
  result["namespace"] = ns;
  result["quality"] = quality;
  result["reranked"] = rerank;
  // Only a mode that compares vectors suffers from a model change.
  if (*mode != Mode::keyword) {
    if (auto warning = state.model_warning(*collection); !warning.empty()) {
      result["warning"] = std::move(warning);
    }
  }
  log.log_operation_complete(op, ns, "Search returned " + std::to_string(hits.size()) + " hits", 0,
                             Json{{"hits", hits.size()}, {"query", *query}, {"reranked", rerank}});
  co_return result;
}

boost::asio::awaitable<RpcResult> handle_rerank(AppState& state, const Json& params) {
  auto list = normalize_params(params, kRerankNames);
  if (!list) co_return std::unexpected(list.error());
  auto query = read_string(param_at(*list, 0));
  if (!query) {
    co_return std::unexpected(
        RpcError::invalid_params("Invalid query: " + query.error().message()));
  }
  const Json* docs_param = param_at(*list, 1);
  auto docs = storage::docs_from_json(docs_param == nullptr ? Json(nullptr) : *docs_param);
  if (!docs) {
    co_return std::unexpected(RpcError::invalid_params("Invalid docs: " + docs.error().message()));
  }
  const std::optional<std::uint32_t> top_k = low_u32(param_at(*list, 2));

  auto& log = state.oplog();
  const auto op = log.log_operation_start(
      OperationType::Rerank, kDefaultNamespace,
      "Rerank " + std::to_string(docs->size()) + " docs for '" + *query + "'");
  std::vector<RerankDoc> candidates;
  candidates.reserve(docs->size());
  for (auto& doc : *docs) candidates.push_back(RerankDoc{std::move(doc.id), std::move(doc.text)});
  auto hits = co_await state.rerank_via(*query, candidates, top_k);
  if (!hits) co_return std::unexpected(hits.error());

  Json result = Json::array();
  for (const auto& hit : *hits) result.push_back(storage::hit_to_json(hit));
  log.log_operation_complete(
      op, kDefaultNamespace,
      "Reranked " + std::to_string(candidates.size()) + " docs, returned " +
          std::to_string(hits->size()),
      0, Json{{"doc_count", candidates.size()}, {"query", *query}, {"returned", hits->size()}});
  co_return result;
}

}  // namespace zorv::embedder::api
