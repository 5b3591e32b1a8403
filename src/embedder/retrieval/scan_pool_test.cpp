#include "embedder/retrieval/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorv::embedder::retrieval {
namespace {

// Every part runs exactly once before run returns, whatever the number of helpers, also when
// several callers share the pool and the helpers are busy with the others' parts.
TEST(ScanPool, EveryPartRunsOnceBeforeRunReturns) {
  for (std::size_t helpers : {0, 1, 3}) {
    ScanPool pool(helpers);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
          const std::size_t parts = 1 + static_cast<std::size_t>(round % 7);
          std::vector<std::atomic<int>> runs(parts);
          pool.run(parts, [&](std::size_t i) { runs[i].fetch_add(1); });
          for (auto& r : runs) {
            if (r.load() != 1) wrong.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << helpers << " helpers";
  }
}

// With workers: every part runs once, on a worker below workers(parts), no worker runs two parts
// at once, and each worker takes its parts in increasing order.
TEST(ScanPool, WorkersTakeTheirPartsOneAtATimeInIncreasingOrder) {
  for (std::size_t helpers : {0, 1, 3}) {
    ScanPool pool(helpers);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
          const std::size_t parts = 1 + static_cast<std::size_t>(round % 40);
          const std::size_t workers = pool.workers(parts);
          std::vector<std::atomic<int>> runs(parts);
          std::vector<std::atomic<int>> busy(workers);
          std::vector<std::size_t> last(workers, 0);  // 1 + the worker's latest part
          pool.run_on_workers(parts, [&](std::size_t i, std::size_t worker) {
            if (worker >= workers) {
              wrong.fetch_add(1);
              return;
            }
            if (busy[worker].fetch_add(1) != 0) wrong.fetch_add(1);
            if (last[worker] > i) wrong.fetch_add(1);
            last[worker] = i + 1;
            runs[i].fetch_add(1);
            busy[worker].fetch_sub(1);
          });
          for (auto& r : runs) {
            if (r.load() != 1) wrong.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << helpers << " helpers";
    EXPECT_EQ(pool.workers(0), 0u);
    EXPECT_EQ(pool.workers(1), 1u);
    EXPECT_EQ(pool.workers(100), 1 + helpers);
  }
}

TEST(ScanPool, ZeroPartsReturnAtOnce) {
  ScanPool pool(2);
  bool ran = false;
  pool.run(0, [&](std::size_t) { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
