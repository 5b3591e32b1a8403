#pragma once
// The service's open connections, so that shutdown can drain them: stop taking new requests,
// close the connections that wait for one, and let those in the middle of a request answer it.
//
// It also tells when a crowd of connections has gone: every connection holds buffers and a
// coroutine frame, and after thousands of clients leave, the allocator keeps that memory unless
// someone asks it to give it back.
//
// Thread safety: every member function may be called from any thread. A connection's own state
// (`Member`) is only touched on its event loop; the set reaches it by posting there.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"

namespace zorv::server {

class ConnectionSet {
 public:
  // Connections the set must have held at once before their leaving counts as a crowd gone.
  static constexpr std::size_t kShrinkFloor = 256;

  // `on_shrunk` runs, on the thread that closes a connection and outside the set's lock, each
  // time the open connections fall to half of their peak since the last time (a peak of at least
  // kShrinkFloor), and once more when the last of such a crowd has gone. It must return quickly.
  explicit ConnectionSet(std::function<void()> on_shrunk = {}) : on_shrunk_(std::move(on_shrunk)) {}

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
  std::function<void()> on_shrunk_;
  mutable Mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Member>> members_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 0;
  std::size_t peak_ GUARDED_BY(mutex_) = 0;  // most members at once since `on_shrunk_` last ran
  // A crowd came and its last members have not all gone yet.
  bool crowd_ GUARDED_BY(mutex_) = false;
};

}  // namespace zorv::server
