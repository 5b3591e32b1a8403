#pragma once
// An exclusive lock for coroutines: waiters queue in arrival order and are resumed on their own
// executors, so no thread ever blocks on it. A waiter may be droppable: when more droppable
// waiters queue than the bound allows, the oldest of them is resumed with `Dropped` instead of
// the lock. A waiter with a deadline is resumed with `TimedOut` when its turn has not come by
// then.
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
  enum class Outcome { Acquired, Dropped, TimedOut };
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  AsyncLock(boost::asio::any_io_executor executor, std::size_t max_droppable_waiters);
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock. After `Acquired` the caller must call `release` exactly once.
  boost::asio::awaitable<Outcome> acquire(bool droppable, Deadline deadline = {});
  // Hands the lock to the next waiter, or frees it.
  void release();

  // Droppable waiters queued now.
  std::size_t droppable_waiting() const;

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
