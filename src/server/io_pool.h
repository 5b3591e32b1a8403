#pragma once
// One event loop per thread. Each accepted connection lives on one loop for its whole life, so
// its handlers never hop between threads and no loop wakes another for ordinary requests.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zorv::server {

class IoPool {
 public:
  explicit IoPool(std::size_t loops);
  ~IoPool();

  boost::asio::io_context& first() { return *loops_.front(); }
  // The loop for the next connection, in turn.
  boost::asio::io_context& next();

  // Runs every loop on its own thread.
  void start();
  // Stops every loop and waits for its thread.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zorv::server
