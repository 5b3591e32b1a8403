// Start-up loading of a namespace, bulk inserts into its document store, and batch reads of the
// embedding cache.
//
//   build/<bench>/bin/storage_bench --benchmark_filter='PutBatch|OpenNamespace|CacheGet'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "embedder/storage/embedding_cache.h"
#include "embedder/storage/namespace_manager.h"
#include "support/temp_dir.h"

namespace zorv::embedder::storage {
namespace {

// CPU time of the calling thread, in seconds: on a shared machine the wall time also counts the
// time other processes held the processor.
double thread_cpu_seconds() {
  // The clock covers the calling thread only, so work that the measured code hands to other
  // threads is missing from the cpu_ms counters.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Parallel arrays: index i in all four describes one document. The records refer to this data
// instead of owning it, so the corpus must outlive them and stay unchanged meanwhile.
struct Corpus {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  std::vector<nlohmann::json> metadata;

  std::vector<DocRecord> records(bool with_metadata) const {
    std::vector<DocRecord> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.push_back({ids[i], texts[i], vectors[i], with_metadata ? &metadata[i] : nullptr});
    }
    return out;
  }
};

// n documents in random id order, with question-sized texts and unit-length vectors.
Corpus make_corpus(std::size_t n, std::size_t dimensions) {
  Corpus c;
  // The fixed seed gives repeated runs of one build the same documents in the same order.
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t i : order) {
    char id[32];
    // Zero-padding to seven digits, as in "trivia::0000042" for 42, makes the byte order of the
    // ids match their numeric order; the shuffle therefore delivers them out of key order.
    std::snprintf(id, sizeof id, "trivia::%07zu", i);
    c.ids.emplace_back(id);
    std::string text = "Question number ";
    text += std::to_string(i);
    text += ": which river flows through the capital city named in this sentence?";
    c.texts.push_back(std::move(text));
    std::vector<float> v(dimensions);
    float norm = 0;
    for (auto& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    // `norm` holds the sum of squares, hence the root: (3, 4) sums to 25 and becomes (0.6, 0.8).
    for (auto& x : v) x /= std::sqrt(norm);
    c.vectors.push_back(std::move(v));
    c.metadata.push_back({{"book", "trivia"}, {"page", std::to_string(i % 100)}});
  }
  return c;
}

void BM_PutBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto q = static_cast<protocol::QualityLevel>(state.range(1));
  Corpus corpus = make_corpus(n, protocol::quality_dimensions(q));
  auto records = corpus.records(false);
  double cpu = 0;
  for (auto _ : state) {
    // Every iteration fills an empty store of its own. `storage` is declared after `dir`, so it is
    // destroyed before the directory object.
    testing::TempDir dir;
    auto storage = Storage::open(dir.path(), protocol::quality_precision(q));
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    auto put = storage->put_batch(records);
    cpu += thread_cpu_seconds() - cpu_start;
    auto end = std::chrono::steady_clock::now();
    if (!put) state.SkipWithError(put.error().chain().c_str());
    // With UseManualTime this value is the iteration's time, which keeps opening and closing the
    // store out of the result.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // `cpu` adds up seconds over all iterations; 1.5 s over 3 iterations is reported as 500 ms.
  state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
// The arguments are the number of documents and the quality level.
BENCHMARK(BM_PutBatch)
    ->Args({100'000, 1})
    ->Args({100'000, 4})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_OpenNamespace(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto q = static_cast<protocol::QualityLevel>(state.range(1));
  testing::TempDir dir;
  {
    // Runs once, in a block of its own, so the corpus and the store that wrote the files are
    // destroyed before the loop opens them.
    Corpus corpus = make_corpus(n, protocol::quality_dimensions(q));
    auto qdir = dir / "bench" / std::string{'q', static_cast<char>('0' + q)};
    std::filesystem::create_directories(qdir);
    auto storage = Storage::open(qdir, protocol::quality_precision(q));
    auto put = storage->put_batch_with_metadata(corpus.records(true));
    if (!put) state.SkipWithError(put.error().chain().c_str());
  }
  double cpu = 0;
  for (auto _ : state) {
    double cpu_start = thread_cpu_seconds();
    // `ns` ends with the iteration, so each pass loads the namespace anew. Its destruction counts
    // towards the wall time but not cpu_ms, which is read before it.
    auto ns = Collection::open("bench", q, dir.path());
    cpu += thread_cpu_seconds() - cpu_start;
    // Comparing the count also catches a load that succeeded but skipped documents, which would
    // look faster than it is.
    if (!ns || (*ns)->count() != n) state.SkipWithError("namespace did not load");
    benchmark::DoNotOptimize(ns);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenNamespace)
    ->Args({100'000, 1})
    ->Args({100'000, 4})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A batch of 500 texts that all miss, as "index.add" of new documents reads it, against a cache
// that already holds range(0) vectors of 384 dimensions. With range(1) set, another batch is
// written (and committed) before each read, as happens while documents stream in.
void BM_CacheGetMisses(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool writes_between = state.range(1) != 0;
  constexpr std::size_t kBatch = 500;
  testing::TempDir dir;
  auto cache = EmbeddingCache::open(dir / "cache.tstore").value();
  const std::vector<float> vector(384, 0.5f);
  // Only ever grows, so every text gets a number no earlier batch had. That is what makes the
  // timed reads miss, whether or not batches are written in between.
  std::size_t next = 0;
  auto batch_texts = [&] {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kBatch; ++i) texts.push_back("text " + std::to_string(next++));
    return texts;
  };
  auto put = [&](const std::vector<std::string>& texts) {
    std::vector<CacheEntry> entries;
    for (const auto& t : texts) entries.push_back({t, vector});
    cache->put_batch(1, entries);
  };
  while (next < n) put(batch_texts());
  // For 200'000 entries the loop above has put 400 batches of 500; they are flushed before the
  // first timed read.
  cache->flush();
  double cpu = 0;
  for (auto _ : state) {
    // Writing the extra batch and building the texts happen with the timer stopped, leaving the
    // lookup itself to be measured.
    state.PauseTiming();
    if (writes_between) {
      put(batch_texts());
      cache->flush();
    }
    auto texts = batch_texts();
    state.ResumeTiming();
    double cpu_start = thread_cpu_seconds();
    auto got = cache->get_batch(1, texts);
    cpu += thread_cpu_seconds() - cpu_start;
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
// The fixed count bounds growth: with writes between reads, 40 iterations put 40 * 500 = 20'000
// more entries, a tenth of the starting number.
BENCHMARK(BM_CacheGetMisses)
    ->Args({200'000, 0})
    ->Args({200'000, 1})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::embedder::storage

BENCHMARK_MAIN();
