#include "server/io_pool.h"

#include <exception>

#include "base/log.h"

namespace zorv::server {

IoPool::IoPool(std::size_t loops) {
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
    threads_.emplace_back([io = loop.get()] {
      auto guard = boost::asio::make_work_guard(*io);
      // Connection code catches its own failures; this is the last guard for a handler that
      // throws anyway, so that one fault never takes the process down.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::get("zorv::server")->error("event loop handler failed: {}", e.what());
        } catch (...) {
          log::get("zorv::server")->error("event loop handler failed");
        }
      }
    });
  }
}

void IoPool::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace zorv::server
