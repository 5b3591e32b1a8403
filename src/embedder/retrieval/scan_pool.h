#pragma once
// Helper threads that share the large scans of the search index: a scan is cut into parts, the
// calling thread takes parts itself while the helpers take the others, and the call returns when
// every part is done. Parts never wait on anything, so callers cannot deadlock on the pool, and a
// caller whose helpers are busy simply does the remaining parts alone.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zorv::embedder::retrieval {

class ScanPool {
 public:
  // The least scanning, in bytes of vectors, worth handing to a thread of its own: about a tenth
  // of a millisecond of work (out of the caches it takes longer), against the tens of
  // microseconds that waking a helper can take on a virtual machine.
  static constexpr std::size_t kDefaultMinPartBytes = std::size_t{3} << 20;

  // A pool with `helpers` threads (0: every part runs on the caller). The index keeps a scan of
  // fewer than two parts of `min_part_bytes` on the calling thread.
  explicit ScanPool(std::size_t helpers, std::size_t min_part_bytes = kDefaultMinPartBytes);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // The process's pool: one helper per processor beyond the first.
  static ScanPool& shared();

  std::size_t helpers() const { return threads_.size(); }
  std::size_t min_part_bytes() const { return min_part_bytes_; }

  // Runs part(i) for every i in [0, parts), on the caller and the helpers; returns when all are
  // done. `part` must not throw.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part);

  // The same, as part(i, worker): `worker` tells the threads taking part apart (0 is the caller,
  // every worker is below workers(parts)), and each thread takes its parts in increasing order.
  // Parts are handed out one at a time as threads come free, so many small parts balance the
  // work between threads that start late or get less processor time.
  void run_on_workers(std::size_t parts, const std::function<void(std::size_t, std::size_t)>& part);
  std::size_t workers(std::size_t parts) const {
    return parts == 0 ? 0 : 1 + std::min(parts - 1, threads_.size());
  }

 private:
  struct Job;
  void helper_loop();

  Mutex mu_;
  std::condition_variable wake_;
  // One entry per helper asked to join a job.
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t min_part_bytes_;
  std::vector<std::thread> threads_;
};

}  // namespace zorv::embedder::retrieval
