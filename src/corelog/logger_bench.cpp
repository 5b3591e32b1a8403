// Logger::log from two threads at once, rate limiting off: how many records per second the
// logger accepts and queues for the writer (which runs at the same time on the same cores).
//
// "accepted" counts records queued; "dropped" counts records that log() took but had to drop
// because the queue was full (the drop policy never makes a caller wait).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "corelog/logger.h"

namespace zorv::corelog {
namespace {

std::string g_root;
std::shared_ptr<Logger> g_logger;
std::uint64_t g_dropped_before = 0;

void start_logger(const benchmark::State&) {
  std::string pattern = (std::filesystem::temp_directory_path() / "logger-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_root = pattern;
  LoggerConfig config;
  config.root = g_root;
  config.rate_limiting = false;
  auto logger = Logger::with_overflow(std::move(config), OverflowPolicy::DropWhenFull);
  if (!logger) std::abort();
  g_logger = *logger;
  g_dropped_before = g_logger->dropped_count();
}

void stop_logger(const benchmark::State&) {
  g_logger->shutdown();
  g_logger.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

// Arg 0: each thread logs under its own source; arg 1: both share one source.
void BM_LogTwoThreads(benchmark::State& state) {
  const std::string src = state.range(0) == 0
                              ? "zorv_embedder.bench" + std::to_string(state.thread_index())
                              : std::string("zorv_embedder_lib::api");
  const std::string message =
      "POST /rpc method=search namespace=default top_k=10 hits=10 elapsed_us=1834";
  LogRecord record;
  record.src = src;
  record.content = message;
  record.level = 10;
  std::int64_t ok = 0;
  for (auto _ : state) {
    if (g_logger->log(record)) ++ok;
  }
  std::int64_t accepted = ok;
  if (state.thread_index() == 0) {
    // Both threads are past their loops here (the loop ends on a barrier).
    const auto dropped = static_cast<std::int64_t>(g_logger->dropped_count() - g_dropped_before);
    accepted -= dropped;
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped));
  }
  state.counters["accepted"] =
      benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(ok);
}
BENCHMARK(BM_LogTwoThreads)
    ->Arg(0)
    ->Arg(1)
    ->Threads(2)
    ->UseRealTime()
    ->Setup(start_logger)
    ->Teardown(stop_logger);

}  // namespace
}  // namespace zorv::corelog

BENCHMARK_MAIN();
