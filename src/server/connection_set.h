#pragma once
// The service's open connections, so that shutdown can drain them: stop taking new requests,
// close the connections that wait for one, and let those in the middle of a request answer it.
//
// Thread safety: every member function may be called from any thread. A connection's own state
// (`Member`) is only touched on its event loop; the set reaches it by posting there.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zorv::server {

class ConnectionSet {
 public:
  // One connection as the set sees it; its fields belong to the connection's event loop.
  struct Member {
    boost::asio::any_io_executor executor;
    std::function<void()> cancel_read;  // ends a wait for the next request
    bool idle = true;                   // waiting for the head of a request
    bool ended = false;                 // the connection task is finishing
  };

  // Registers a connection until the returned guard goes away (on the connection's loop).
  class Registration {
   public:
    Registration(ConnectionSet& set, std::shared_ptr<Member> member);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    ConnectionSet& set_;
    std::shared_ptr<Member> member_;
    std::uint64_t id_;
  };

  // From now on connections end after their current answer; those waiting for a request are
  // closed at once.
  void drain();
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  std::size_t size() const;

 private:
  std::atomic<bool> draining_{false};
  mutable std::mutex mutex_;  // guards members_ and next_id_
  std::unordered_map<std::uint64_t, std::shared_ptr<Member>> members_;
  std::uint64_t next_id_ = 0;
};

}  // namespace zorv::server
