/*
 * Grants a lock to one coroutine at a time. Both acquire and release post their work to one
 * strand, where the flag, the counter and the waiter list change without a mutex. A waiter leaves
 * the list either when a release hands it the lock or when its timer expires, and its handler is
 * then posted to the executor stored with it.
 */
#include "embedder/proc/async_lock.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

namespace zorv::embedder {

namespace asio = boost::asio;
using Outcome = AsyncLock::Outcome;

// A waiter's completion handler with the executor it resumes on.
struct Handler {
  asio::any_completion_handler<void(Outcome)> fn;
  asio::any_io_executor executor;
};

struct AsyncLock::State : std::enable_shared_from_this<AsyncLock::State> {
  struct Waiter {
    // Lets a timer find its waiter by number, since the list node may be gone when the timer's
    // handler runs.
    std::uint64_t seq = 0;
    Handler handler;
    std::unique_ptr<asio::steady_timer> timer;
  };

  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  // Everything below runs on the strand.
  void resume(Handler handler, Outcome outcome) {
    // Posted, not called, so the coroutine never runs inside a step that is still changing the
    // list.
    asio::post(handler.executor,
               [h = std::move(handler.fn), outcome]() mutable { std::move(h)(outcome); });
  }

  void finish(std::list<Waiter>::iterator it, Outcome outcome) {
    if (it->timer) it->timer->cancel();
    resume(std::move(it->handler), outcome);
    waiters.erase(it);
  }

  void enqueue(Deadline deadline, Handler handler) {
    // A free lock is granted at once, even when the deadline has already passed.
    if (!locked) {
      locked = true;
      resume(std::move(handler), Outcome::Acquired);
      return;
    }
    const std::uint64_t seq = next_seq++;
    auto& w = waiters.emplace_back(Waiter{seq, std::move(handler), nullptr});
    if (deadline) {
      // Built on the strand, so expire runs there too and cannot race with release.
      w.timer = std::make_unique<asio::steady_timer>(strand, *deadline);
      w.timer->async_wait([self = shared_from_this(), seq](boost::system::error_code ec) {
        if (!ec) self->expire(seq);
      });
    }
  }

  void expire(std::uint64_t seq) {
    // Finds nothing when a release came first: an expired timer's handler may already be queued
    // without an error, and cancel does not take that back.
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->seq == seq) {
        finish(it, Outcome::TimedOut);
        return;
      }
    }
  }

  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    finish(waiters.begin(), Outcome::Acquired);  // the lock passes on without being freed
  }

  asio::strand<asio::any_io_executor> strand;
  bool locked = false;
  std::uint64_t next_seq = 0;
  std::list<Waiter> waiters;
};

AsyncLock::AsyncLock(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

AsyncLock::~AsyncLock() = default;

asio::awaitable<Outcome> AsyncLock::acquire(Deadline deadline) {
  // The initiation captures only trivially destructible values: GCC 12 may destroy temporaries
  // of a co_await expression twice. `keep` holds the state for the whole wait.
  std::shared_ptr<State> keep = state_;
  State* raw = keep.get();
  auto initiate = [raw, deadline](auto handler) {
    auto state = raw->shared_from_this();
    // A handler without an executor of its own resumes on the strand.
    asio::any_io_executor ex = asio::get_associated_executor(handler, state->strand);
    Handler erased{asio::any_completion_handler<void(Outcome)>(std::move(handler)), std::move(ex)};
    asio::post(state->strand, [state, deadline, h = std::move(erased)]() mutable {
      state->enqueue(deadline, std::move(h));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      initiate, asio::use_awaitable);
}

void AsyncLock::release() {
  asio::post(state_->strand, [state = state_] { state->release(); });
}

}  // namespace zorv::embedder
