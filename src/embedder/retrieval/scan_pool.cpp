#include "embedder/retrieval/scan_pool.h"

#include <algorithm>
#include <atomic>

namespace zorv::embedder::retrieval {

struct ScanPool::Job {
  Job(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn)
      : parts(count), part(fn) {}

  // Takes and runs parts as `worker` until none are left.
  void work(std::size_t worker) {
    for (std::size_t i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) {
      part(i, worker);
      if (done.fetch_add(1) + 1 == parts) {
        MutexLock lock(mu);
        finished.notify_all();
      }
    }
  }

  const std::size_t parts;
  const std::function<void(std::size_t, std::size_t)>& part;  // valid until every part is done
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> joined{0};  // helpers that took the job (workers 1, 2, ...)
  Mutex mu;
  std::condition_variable finished;
};

ScanPool::ScanPool(std::size_t helpers, std::size_t min_part_bytes)
    : min_part_bytes_(std::max<std::size_t>(min_part_bytes, 1)) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { helper_loop(); });
}

ScanPool::~ScanPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

ScanPool& ScanPool::shared() {
  static ScanPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& part) {
  run_on_workers(parts, [&part](std::size_t i, std::size_t) { part(i); });
}

void ScanPool::run_on_workers(std::size_t parts,
                              const std::function<void(std::size_t, std::size_t)>& part) {
  if (parts == 0) return;
  auto job = std::make_shared<Job>(parts, part);
  const std::size_t asked = workers(parts) - 1;
  if (asked > 0) {
    {
      MutexLock lock(mu_);
      for (std::size_t i = 0; i < asked; ++i) queue_.push_back(job);
    }
    if (asked == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }
  job->work(0);
  UniqueLock lock(job->mu);
  job->finished.wait(lock.native(), [&] { return job->done.load() == parts; });
}

void ScanPool::helper_loop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      UniqueLock lock(mu_);
      wake_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job whose parts are all taken returns at once; its `part` is never touched then. At most
    // `asked` helpers take one job, so the workers are 1..asked.
    job->work(1 + job->joined.fetch_add(1));
  }
}

}  // namespace zorv::embedder::retrieval
