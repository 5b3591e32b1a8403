#pragma once
// The pool of worker threads that computes embeddings and rerankings, so that long work never
// runs on the threads that serve the sockets. A coroutine hands work over with `parallel_for`
// and is resumed on its own executor when every piece has finished.
//
// Thread safety: all members may be called from any thread. The destructor waits for queued work.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

namespace zorv::embedderd {

class WorkPool {
 public:
  explicit WorkPool(std::size_t threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  std::size_t size() const { return threads_; }

  // Runs fn(0), ..., fn(count - 1) on the pool and resumes the caller when all have returned.
  // `fn` must not throw (the pieces run on foreign threads; an escaping exception would end the
  // process). It stays in the caller's frame, which outlives the pieces.
  template <class Fn>
  boost::asio::awaitable<void> parallel_for(std::size_t count, Fn fn);

  // Waits for the queued work and stops the threads.
  void join();

 private:
  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

template <class Fn>
boost::asio::awaitable<void> WorkPool::parallel_for(std::size_t count, Fn fn) {
  namespace asio = boost::asio;
  if (count == 0) co_return;
  auto initiate = [this, count, &fn](auto handler) {
    using Handler = decltype(handler);
    struct Join {
      Join(std::size_t n, Handler h) : left(n), handler(std::move(h)) {}
      std::atomic<std::size_t> left;
      Handler handler;
    };
    auto join = std::make_shared<Join>(count, std::move(handler));
    for (std::size_t i = 0; i < count; ++i) {
      asio::post(pool_, [join, i, &fn] {
        fn(i);
        if (join->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          auto executor = asio::get_associated_executor(join->handler);
          asio::post(executor, std::move(join->handler));
        }
      });
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate,
                                                                       asio::use_awaitable);
}

}  // namespace zorv::embedderd
