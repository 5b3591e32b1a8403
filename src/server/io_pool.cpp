#include "server/io_pool.h"

#include <exception>

#include "base/log.h"
#include "base/thread_priority.h"

namespace zorv::server {

namespace {

// Runs `io` until it is stopped. Connection code catches its own failures; this is the last guard
// for a handler that throws anyway, so that one fault never takes the process down.
void run_loop(boost::asio::io_context& io) {
  auto guard = boost::asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::get("zorv::server")->error("event loop handler failed: {}", e.what());
    } catch (...) {
      log::get("zorv::server")->error("event loop handler failed");
    }
  }
}

}  // namespace

IoPool::IoPool(std::size_t loops) : background_(std::make_unique<boost::asio::io_context>(1)) {
  if (loops == 0) loops = 1;
  for (std::size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

IoPool::~IoPool() {
  stop();
}

boost::asio::io_context& IoPool::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoPool::start() {
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop.get()] { run_loop(*io); });
  }
  threads_.emplace_back([io = background_.get()] {
    thread_priority::lower_this_thread(kBackgroundNice);
    run_loop(*io);
  });
}

void IoPool::stop() {
  for (auto& loop : loops_) loop->stop();
  background_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace zorv::server
