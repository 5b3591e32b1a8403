#pragma once
// An exclusive lock for coroutines: waiters queue in arrival order and are resumed on their own
// executors, so no thread ever blocks on it. A waiter with a deadline is resumed with `TimedOut`
// when its turn has not come by then.
//
// Thread safety: every member function may be called from any thread; the queue lives on a
// strand of the executor given at construction.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace zorv::embedder {

class AsyncLock {
 public:
  enum class Outcome { Acquired, TimedOut };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  explicit AsyncLock(boost::asio::any_io_executor executor);
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock. After `Acquired` the caller must call `release` exactly once.
  boost::asio::awaitable<Outcome> acquire(Deadline deadline = {});
  // Hands the lock to the next waiter, or frees it.
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Releases an acquired lock when it goes out of scope.
class AsyncLockHeld {
 public:
  explicit AsyncLockHeld(AsyncLock& lock) : lock_(&lock) {}
  ~AsyncLockHeld() { lock_->release(); }
  AsyncLockHeld(const AsyncLockHeld&) = delete;
  AsyncLockHeld& operator=(const AsyncLockHeld&) = delete;

 private:
  AsyncLock* lock_;
};

}  // namespace zorv::embedder
