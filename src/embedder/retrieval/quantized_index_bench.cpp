// Filter-free top-10 search over large indexes, each measured against the time it takes merely
// to read the same number of bytes from memory (a plain streaming sum over a buffer far larger
// than the caches, measured in the same run). The counter "x_stream" is search time divided by
// (code bytes / read bandwidth): 1.0 means the scan runs at memory speed. Both sides are timed
// in thread CPU time, so that other work on a shared machine does not count against either.
// BM_SearchWhere measures searches with a `where` expression against the same search without.
//
//   build/<dir>/bin/quantized_index_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include "embedder/retrieval/kernels/simd_level.h"
#include "embedder/retrieval/quantized_index.h"
#include "embedder/retrieval/where.h"

namespace zorv::embedder::retrieval {
namespace {

using kernels::ScopedSimdLevel;
using kernels::SimdLevel;

constexpr std::size_t kStreamBytes = std::size_t{1} << 30;  // 1 GiB, far beyond any cache
constexpr std::size_t kTopK = 10;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t stream_sum(const std::vector<std::uint64_t>& buffer) {
  return std::accumulate(buffer.begin(), buffer.end(), std::uint64_t{0});
}

const std::vector<std::uint64_t>& stream_buffer() {
  static const std::vector<std::uint64_t> buffer = [] {
    std::vector<std::uint64_t> b(kStreamBytes / sizeof(std::uint64_t));
    std::iota(b.begin(), b.end(), std::uint64_t{1});
    return b;
  }();
  return buffer;
}

// Bytes per second of one thread reading the stream buffer: the best of a few passes.
double read_bandwidth() {
  static const double bandwidth = [] {
    const auto& buffer = stream_buffer();
    double best = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
      const double start = thread_seconds();
      benchmark::DoNotOptimize(stream_sum(buffer));
      best = std::max(best, static_cast<double>(kStreamBytes) / (thread_seconds() - start));
    }
    return best;
  }();
  return bandwidth;
}

void BM_StreamRead(benchmark::State& state) {
  const auto& buffer = stream_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(stream_sum(buffer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kStreamBytes));
}

// Uniform values in [-1, 1) from a small xorshift generator: building a million vectors with
// <random> distributions would dominate the set-up time.
struct FastRandom {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  float next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / (1 << 23);
  }
};

QuantizedIndex& cached_index(protocol::VectorPrecision precision, std::size_t count,
                             std::size_t dims) {
  static std::map<std::tuple<protocol::VectorPrecision, std::size_t, std::size_t>,
                  std::unique_ptr<QuantizedIndex>>
      cache;
  auto& slot = cache[{precision, count, dims}];
  if (!slot) {
    slot = std::make_unique<QuantizedIndex>(dims, precision);
    FastRandom rng;
    constexpr std::size_t kBatch = 10000;
    for (std::size_t first = 0; first < count; first += kBatch) {
      const std::size_t n = std::min(kBatch, count - first);
      std::vector<std::string> ids(n);
      std::vector<std::vector<float>> vectors(n, std::vector<float>(dims));
      for (std::size_t i = 0; i < n; ++i) {
        ids[i] = "doc::" + std::to_string(first + i);
        for (auto& x : vectors[i]) x = rng.next();
      }
      if (!slot->add(ids, vectors)) std::abort();
    }
  }
  return *slot;
}

// Arguments: precision (0 int8, 1 fp16), document count, dimensions, kernel level, and 1 to share
// the scan with the scan pool's helpers (0: the calling thread alone). Times are wall-clock.
void BM_Search(benchmark::State& state) {
  const auto precision =
      state.range(0) == 0 ? protocol::VectorPrecision::Int8 : protocol::VectorPrecision::Fp16;
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto dims = static_cast<std::size_t>(state.range(2));
  const auto level = static_cast<SimdLevel>(state.range(3));
  if (level > kernels::detected_simd_level()) {
    state.SkipWithError("kernel level not supported here");
    return;
  }
  const double bandwidth = read_bandwidth();
  QuantizedIndex& index = cached_index(precision, count, dims);
  const bool shared = state.range(4) != 0;
  index.set_scan_pool(shared ? &ScanPool::shared() : nullptr);
  ScopedSimdLevel guard(level);
  FastRandom rng;
  std::vector<float> query(dims);
  for (auto& x : query) x = rng.next();

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hits = index.search(query, kTopK);
    benchmark::DoNotOptimize(hits);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double code_bytes = static_cast<double>(count * dims) *
                            (precision == protocol::VectorPrecision::Int8 ? 1.0 : 2.0);
  const double per_search = elapsed / static_cast<double>(state.iterations());
  state.counters["code_MB"] = code_bytes / 1048576.0;
  state.counters["stream_GBps"] = bandwidth / 1e9;
  state.counters["x_stream"] = per_search / (code_bytes / bandwidth);
  state.SetLabel(std::string(precision == protocol::VectorPrecision::Int8 ? "int8 " : "fp16 ") +
                 std::string(kernels::simd_level_name(level)) +
                 (shared ? " shared scan" : " one thread"));
}

void search_arguments(benchmark::internal::Benchmark* b) {
  const auto best = static_cast<std::int64_t>(kernels::detected_simd_level());
  for (std::int64_t precision : {0, 1}) {
    for (std::int64_t shared : {0, 1}) {
      b->Args({precision, 100'000, 384, best, shared});
      b->Args({precision, 1'000'000, 384, best, shared});
      b->Args({precision, 100'000, 768, best, shared});
    }
  }
  // The lower levels on the smaller index, for comparison.
  for (std::int64_t precision : {0, 1}) {
    for (std::int64_t level = 0; level < best; ++level)
      b->Args({precision, 100'000, 384, level, 0});
  }
}

// An index whose documents carry metadata: "rank" 0..99, "group" "g0".."g49", "year" 1990..2029,
// spread evenly over the positions.
QuantizedIndex& cached_index_with_metadata(protocol::VectorPrecision precision, std::size_t count,
                                           std::size_t dims) {
  static std::map<std::tuple<protocol::VectorPrecision, std::size_t, std::size_t>,
                  std::unique_ptr<QuantizedIndex>>
      cache;
  auto& slot = cache[{precision, count, dims}];
  if (!slot) {
    slot = std::make_unique<QuantizedIndex>(dims, precision);
    slot->reserve(count);
    FastRandom rng;
    constexpr std::size_t kBatch = 10000;
    for (std::size_t first = 0; first < count; first += kBatch) {
      const std::size_t n = std::min(kBatch, count - first);
      std::vector<std::string> ids(n);
      std::vector<std::vector<float>> vectors(n, std::vector<float>(dims));
      std::vector<std::optional<nlohmann::json>> metadata(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = first + i;
        ids[i] = "doc::" + std::to_string(p);
        for (auto& x : vectors[i]) x = rng.next();
        metadata[i] = nlohmann::json{{"rank", p % 100},
                                     {"group", "g" + std::to_string(p % 50)},
                                     {"year", 1990 + (p / 7) % 40}};
      }
      if (!slot->add_with_metadata(ids, vectors, metadata)) std::abort();
    }
  }
  return *slot;
}

// Arguments: precision (0 int8, 1 fp16), document count, and the `where` expression: 0 none, 1 a
// broad $in (80% pass), 2 a broad numeric range (87.5%), 3 a numeric range passing 1%, 4 string
// equality passing 2%. On the calling thread alone, in its CPU time; "x_unfiltered" is the time
// over that of the same search without `where`.
void BM_SearchWhere(benchmark::State& state) {
  const auto precision =
      state.range(0) == 0 ? protocol::VectorPrecision::Int8 : protocol::VectorPrecision::Fp16;
  const auto count = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t kDims = 384;
  static const char* const kExpressions[] = {
      "{}",
      R"({"group": {"$in": ["g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10",
          "g11", "g12", "g13", "g14", "g15", "g16", "g17", "g18", "g19", "g20", "g21", "g22",
          "g23", "g24", "g25", "g26", "g27", "g28", "g29", "g30", "g31", "g32", "g33", "g34",
          "g35", "g36", "g37", "g38", "g39"]}})",
      R"({"year": {"$gte": 1995}})",
      R"({"rank": {"$lt": 1}})",
      R"({"group": "g7"})",
  };
  const auto where = parse_where(nlohmann::json::parse(kExpressions[state.range(2)]));
  if (!where) std::abort();
  QuantizedIndex& index = cached_index_with_metadata(precision, count, kDims);
  index.set_scan_pool(nullptr);
  FastRandom rng;
  std::vector<float> query(kDims);
  for (auto& x : query) x = rng.next();

  double unfiltered = 1e30;
  for (int i = 0; i < 5; ++i) {
    const double start = thread_seconds();
    benchmark::DoNotOptimize(index.search(query, kTopK));
    unfiltered = std::min(unfiltered, thread_seconds() - start);
  }
  double best = 1e30;
  for (auto _ : state) {
    const double start = thread_seconds();
    auto hits = index.search_with_filters(query, kTopK, {}, &*where);
    best = std::min(best, thread_seconds() - start);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["x_unfiltered"] = best / unfiltered;
  state.counters["unfiltered_ms"] = unfiltered * 1e3;
  state.counters["best_ms"] = best * 1e3;
}

void search_where_arguments(benchmark::internal::Benchmark* b) {
  for (std::int64_t precision : {0, 1}) {
    for (std::int64_t expression = 0; expression < 5; ++expression)
      b->Args({precision, 1'000'000, expression});
  }
}

BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Apply(search_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWhere)->Apply(search_where_arguments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::embedder::retrieval

BENCHMARK_MAIN();
