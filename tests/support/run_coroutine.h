#pragma once
// Runs a coroutine to completion on the calling thread and returns its value (or rethrows what it
// threw). The loop keeps running while the coroutine waits for work that other threads finish
// (the blocking pool, a peer served by another thread), and returns as soon as it is done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace zorv::testing {

template <class T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  auto work = boost::asio::make_work_guard(io);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

// The same on a loop of its own.
template <class T>
T run_coroutine(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_coroutine(io, std::move(task));
}

}  // namespace zorv::testing
