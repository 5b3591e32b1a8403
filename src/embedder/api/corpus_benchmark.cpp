// "corpus.benchmark": embeds each query on its own, searches the namespace with it, and reports
// the embedding and search times in microseconds. Changes no data and writes no log entry.

#include <array>
#include <chrono>

#include "base/json/json_util.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"
#include "embedder/storage/collection.h"

namespace zorv::embedder::api {
namespace {

// Turns the parameters into a query list, a result limit and a namespace, then runs the queries
// one after another. A query's embedding is awaited, its search runs on the blocking pool, and
// both times go into its result row and into two running sums, from which the averages are made.
// The first embedding or search that fails ends the request with an error and no partial results.
// The order of the names here fixes the positions the handler reads: 0 for queries, 1 for top_k, 2
// for namespace.
constexpr std::array<std::string_view, 3> kBenchmarkNames = {"queries", "top_k", "namespace"};
constexpr std::uint64_t kDefaultTopK = 10;

const std::vector<std::string>& default_queries() {
  static const std::vector<std::string> queries = {
      "What is the capital of France?", "Who wrote Romeo and Juliet?",
      "What year did World War II end?", "What is the largest planet in our solar system?",
      "Who invented the telephone?"};
  return queries;
}

// Drops the fraction, so 1,999 ns counts as 1 us. A negative span is turned into 0 first, because
// the cast to unsigned would make it a huge number.
std::uint64_t whole_us(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Sums stay whole and only the division is floating point: 7 us over 2 queries gives 3.5. With no
// queries the answer is null, not the NaN of 0/0.
Json average(std::uint64_t sum, std::size_t count) {
  if (count == 0) return nullptr;
  return static_cast<double>(sum) / static_cast<double>(count);
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_corpus_benchmark(AppState& state, const Json& params) {
  auto list = normalize_params(params, kBenchmarkNames);
  if (!list) co_return std::unexpected(list.error());
  std::vector<std::string> queries = default_queries();
  if (!list->empty()) {
    // A value that is not a readable list of strings is no error: the default queries stay in
    // place.
    if (auto given = read_string_list(param_at(*list, 0))) queries = std::move(*given);
  }
  const std::uint64_t top_k = as_unsigned(param_at(*list, 1)).value_or(kDefaultTopK);
  const std::string ns = namespace_or_default(param_at(*list, 2));

  const auto collection = state.namespaces().find(ns);
  if (!collection) co_return std::unexpected(namespace_not_found(ns));
  const protocol::QualityLevel quality = collection->quality();

  Json results = Json::array();
  std::uint64_t sum_embed = 0;
  std::uint64_t sum_search = 0;
  for (const auto& query : queries) {
    const std::vector<std::string> texts{query};
    const auto embed_started = std::chrono::steady_clock::now();
    auto vectors = co_await state.embed_cached(texts, quality);
    if (!vectors) co_return std::unexpected(vectors.error());
    const std::uint64_t embed_us = whole_us(embed_started);

    // The scan reads every vector of the namespace: on the blocking pool, timed there. Only the
    // index is searched (no texts are read), so search_us is the scan's own time.
    std::uint64_t search_us = 0;
    auto hits = co_await run_blocking(state, [&] {
      // The clock starts once the worker runs, so waiting for a pool thread is not counted as
      // search time.
      const auto search_started = std::chrono::steady_clock::now();
      auto out = collection->index().search_with_filters(vectors->front(), top_k);
      search_us = whole_us(search_started);
      return out;
    });
    // Checked before the search's own error, so that a namespace retired during the awaits is
    // reported as not found whatever the search returned.
    if (collection->retired()) co_return std::unexpected(namespace_not_found(ns));
    if (!hits) co_return std::unexpected(RpcError::failed(hits.error().chain()));

    sum_embed += embed_us;
    sum_search += search_us;
    // Stays null when the search finds nothing, as in an empty namespace.
    Json top = nullptr;
    if (!hits->empty()) {
      top = Json{{"id", hits->front().id}, {"score", json::f32(hits->front().score)}};
    }
    results.push_back(Json{{"embed_us", embed_us},
                           {"query", query},
                           {"search_us", search_us},
                           {"top_result", std::move(top)},
                           {"total_us", embed_us + search_us}});
  }
  const std::size_t count = queries.size();
  co_return Json{{"avg_embed_us", average(sum_embed, count)},
                 {"avg_search_us", average(sum_search, count)},
                 {"avg_total_us", average(sum_embed + sum_search, count)},
                 {"model", std::string(protocol::quality_name(quality))},
                 {"namespace", ns},
                 {"queries", count},
                 {"quality", quality},
                 {"results", std::move(results)},
                 {"top_k", top_k}};
}

}  // namespace zorv::embedder::api
