#pragma once
// The one way to run blocking work (SQLite, index scans, file-system changes) from a coroutine on
// an event loop: `run_blocking` and `run_blocking_both` (short work), `run_bulk` and
// `run_bulk_both` (large writes and decoding) move it to one of the application state's two pools
// and resume the caller with its result, so no event-loop thread ever waits on a database.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <type_traits>

#include "embedder/state.h"

namespace zorv::embedder {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> invoke_blocking(F* fn) {
  co_return (*fn)();
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& pool, F& fn) {
  auto work = invoke_blocking(&fn);
  auto done = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_awaitable);
  co_return co_await std::move(done);
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller with its result when it is done. The
// caller's event-loop thread stays free meanwhile. `fn` must not throw (errors are values). It
// lives in this coroutine's frame until the work is done; the pool's task only holds a pointer to
// it (GCC 12 destroys lambda temporaries inside a co_await expression twice, so none are made
// there).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(AppState& state, F fn) {
  co_return co_await detail::run_on(state.blocking_pool(), fn);
}

// Runs `first` and `second` at once on two blocking-pool threads and resumes the caller with both
// results when both are done; the same rules as run_bulk_both below.
template <class F, class G>
boost::asio::awaitable<std::tuple<std::invoke_result_t<F&>, std::invoke_result_t<G&>>>
run_blocking_both(AppState& state, F& first, G& second) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  co_return co_await (detail::run_on(state.blocking_pool(), first) &&
                      detail::run_on(state.blocking_pool(), second));
}

// Runs `on_pool` on the blocking pool while `here`, work of a tenth of a millisecond at most,
// runs on the caller's event loop, and resumes the caller with both results when both are done;
// the same rules as run_bulk_both below. For a search whose one side is short enough for the
// loop: the two run side by side at the cost of one trip to the pool.
template <class F, class G>
boost::asio::awaitable<std::tuple<std::invoke_result_t<F&>, std::invoke_result_t<G&>>>
run_blocking_beside(AppState& state, F& on_pool, G& here) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  // The operands start in order on the caller's executor: the first hands its work to the pool
  // and waits, then the second runs `here` at once.
  co_return co_await (detail::run_on(state.blocking_pool(), on_pool) &&
                      detail::invoke_blocking(&here));
}

// The same on the bulk pool, for work that may hold a thread for tens of milliseconds.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_bulk(AppState& state, F fn) {
  co_return co_await detail::run_on(state.bulk_pool(), fn);
}

// Runs `first` and `second` at once on two bulk-pool threads and resumes the caller with both
// results when both are done. Neither may throw (one that did would cancel the other). They are
// the caller's own objects, not copies: they must stay until this returns, as they do when the
// caller awaits it at once.
template <class F, class G>
boost::asio::awaitable<std::tuple<std::invoke_result_t<F&>, std::invoke_result_t<G&>>>
run_bulk_both(AppState& state, F& first, G& second) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  co_return co_await (detail::run_on(state.bulk_pool(), first) &&
                      detail::run_on(state.bulk_pool(), second));
}

}  // namespace zorv::embedder
