// "stats", "corpus.download_status" and "corpus.job_status".

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json/json_util.h"
#include "base/process_memory.h"
#include "embedder/api/methods.h"
#include "embedder/api/params.h"

namespace zorv::embedder::api {
namespace {

// Names in positional order: the place of a name here is the index given to param_at, so the two
// must change together.
constexpr std::array<std::string_view, 1> kStatsParams{"namespace"};
constexpr std::array<std::string_view, 1> kJobStatusParams{"job_key"};
constexpr double kBytesPerMb = 1048576.0;
// Memory estimate of one document id in the index.
constexpr std::uint64_t kIdBytes = 20;

double to_mb(std::uint64_t bytes) {
  return static_cast<double>(bytes) / kBytesPerMb;
}

// A file that is missing or cannot be read counts as zero bytes. The error code has to be checked
// before the size is used, since file_size returns the largest value of its type on failure.
std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// What "stats" reads of one namespace.
struct NamespaceFigures {
  // These defaults also serve as the figures of a namespace that does not exist.
  protocol::QualityLevel quality = 0;
  std::uint64_t in_memory = 0;
  std::uint64_t in_storage = 0;
  std::uint64_t db_bytes = 0;
};

NamespaceFigures read_figures(const storage::Collection& collection) {
  NamespaceFigures out;
  out.quality = collection.quality();
  out.in_memory = collection.count();
  out.db_bytes = collection.file_size();
  // A failed row count is reported as 0 instead of failing the whole call, so 0 can also mean that
  // the rows could not be counted.
  out.in_storage = collection.stored_count().value_or(0);
  return out;
}

// A NaN percentage comes out as null.
Json progress_json(const JobProgress& job) {
  return json::f32(job.progress_pct);
}

}  // namespace

boost::asio::awaitable<RpcResult> handle_stats(AppState& state, const Json& params) {
  auto list = normalize_params(params, kStatsParams);
  if (!list) co_return std::unexpected(list.error());
  std::string name = namespace_or_default(param_at(*list, 0));
  StateInfo info = state.info();

  // Counting the stored rows scans the whole document table: run it off the event loop.
  auto* manager = &state.namespaces();
  // The lambda borrows name and manager by reference; both live in the coroutine frame, which
  // lasts across the await. An unknown namespace yields nullopt and becomes a normal answer with
  // empty figures, not an error.
  auto figures = co_await run_blocking(state, [&]() -> std::optional<NamespaceFigures> {
    auto collection = manager->find(name);
    if (!collection) return std::nullopt;
    return read_figures(*collection);
  });
  bool exists = figures.has_value();
  NamespaceFigures f = exists ? *figures : NamespaceFigures{};
  std::uint64_t dims = exists ? protocol::quality_dimensions(f.quality) : 0;
  std::uint64_t value_bytes = exists ? protocol::bytes_per_value(f.quality) : 2;
  // An estimate from counts, not a measurement: 1000 documents of 768 one-byte values give 768000
  // bytes of vectors, plus 20000 for the ids, 788000 in total. For an unknown namespace dims and
  // the count are 0, so the fallback of 2 bytes per value has no effect on it.
  std::uint64_t vectors_bytes = dims * f.in_memory * value_bytes;
  std::uint64_t id_bytes = f.in_memory * kIdBytes;
  std::uint64_t total_bytes = vectors_bytes + id_bytes;
  std::uint64_t rss = process::resident_memory();
  std::uint64_t corpus_bytes = file_size_or_zero(state.corpus_db_path());

  Json namespaces = Json::array();
  for (const auto& ns : manager->list()) {
    namespaces.push_back(
        Json{{"doc_count", ns.doc_count}, {"name", ns.name}, {"storage_mb", to_mb(ns.size_bytes)}});
  }
  // Read before the list is moved into the reply, since the size of a moved-from array can no
  // longer be relied on.
  std::size_t namespace_count = namespaces.size();

  co_return Json{
      {"config",
       {{"bytes_per_value", value_bytes},
        {"embed_dim", dims},
        {"model_count", 0},
        {"models_loaded", info.models},
        {"namespace_quality", f.quality}}},
      {"corpus",
       {{"count", info.corpus_count}, {"db_bytes", corpus_bytes}, {"db_mb", to_mb(corpus_bytes)}}},
      {"documents", {{"in_memory", f.in_memory}, {"in_storage", f.in_storage}}},
      {"memory",
       {{"id_bytes", id_bytes},
        {"total_bytes", total_bytes},
        {"total_mb", to_mb(total_bytes)},
        {"vectors_bytes", vectors_bytes},
        {"vectors_mb", to_mb(vectors_bytes)}}},
      {"namespace", name},
      {"namespace_exists", exists},
      {"namespaces", {{"count", namespace_count}, {"list", std::move(namespaces)}}},
      {"process", {{"rss_bytes", rss}, {"rss_mb", to_mb(rss)}}},
      {"storage", {{"db_bytes", f.db_bytes}, {"db_mb", to_mb(f.db_bytes)}}}};
}

boost::asio::awaitable<RpcResult> handle_corpus_download_status(AppState& state, const Json&) {
  // Copy the entry first: the job table's lock must not be held while the corpus is counted.
  std::optional<JobProgress> job = state.job("corpus.download");
  std::uint64_t n = state.corpus_count();
  // A job entry takes precedence over the count, so a running or failed download is reported as
  // such even when the corpus already holds entries.
  if (job) {
    co_return Json{{"corpus_count", n},
                   {"message", job->message},
                   {"progress_pct", progress_json(*job)},
                   {"status", job->status}};
  }
  // Without a job entry, a corpus that holds anything is taken as a finished download.
  if (n > 0) {
    co_return Json{{"corpus_count", n},
                   {"message", std::to_string(n) + " entries in corpus"},
                   {"progress_pct", 100.0},
                   {"status", "completed"}};
  }
  co_return Json{{"corpus_count", 0},
                 {"message", "Corpus not downloaded yet"},
                 {"progress_pct", 0.0},
                 {"status", "not_started"}};
}

boost::asio::awaitable<RpcResult> handle_corpus_job_status(AppState& state, const Json& params) {
  auto list = normalize_params(params, kJobStatusParams);
  if (!list) co_return std::unexpected(list.error());
  const Json* value = param_at(*list, 0);
  // A missing or non-string key selects the default job instead of raising an error.
  std::string key = value != nullptr && value->is_string() ? value->get<std::string>()
                                                           : std::string("corpus.load.default");
  std::optional<JobProgress> job = state.job(key);
  // An unknown key gives a successful answer without progress_pct, so callers must look at status
  // before reading the percentage.
  if (!job) {
    co_return Json{{"job_key", key}, {"message", "No such job"}, {"status", "not_found"}};
  }
  co_return Json{{"job_key", key},
                 {"message", job->message},
                 {"progress_pct", progress_json(*job)},
                 {"status", job->status}};
}

}  // namespace zorv::embedder::api
