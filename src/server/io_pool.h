#pragma once
// One event loop per thread. Each accepted connection lives on one loop for its whole life, so
// its handlers never hop between threads and no loop wakes another for ordinary requests.
// Beside them runs one background loop for work nobody waits on (forwarding log lines to the
// process manager): its thread runs at a lower scheduling priority, so under full load it takes
// what the request loops leave, and its I/O never wakes a request loop.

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
  boost::asio::io_context& background() { return *background_; }
  // The loop for the next connection, in turn.
  boost::asio::io_context& next();

  // Runs every loop on its own thread.
  void start();
  // How much lower the background loop's priority is than the request loops' (a nice increment).
  static constexpr int kBackgroundNice = 10;
  // Stops every loop and waits for its thread.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::unique_ptr<boost::asio::io_context> background_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zorv::server
