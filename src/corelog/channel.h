#pragma once
// Internal header of zorv_corelog.
// A bounded queue of writer messages with many producers and one consumer. All slots are
// allocated up front; a producer that only offers a message (`try_send`) never waits and never
// takes a lock on its fast path.
//
// Thread safety: `try_send` and `send` from any number of threads; `try_recv` and `recv_until`
// from one consumer thread only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>

#include "base/mutex.h"
#include "corelog/writer_msg.h"

namespace zorv::corelog {

class Channel {
 public:
  // Allocates `capacity` slots (at least one). A consumer asleep in recv_until is woken by a
  // sender once `wake_batch` messages wait (at least one, at most the capacity); fewer wait for
  // its deadline. Batching spares a wake-up per message when every message need not be handled
  // at once.
  explicit Channel(std::size_t capacity, std::size_t wake_batch = 1);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `msg` if there is room and the consumer is still there; returns false otherwise, in
  // which case `msg` is left as it was.
  bool try_send(WriterMsg& msg);
  // Queues `msg`, waiting for room, and wakes the consumer; returns false when the consumer is
  // gone.
  bool send(WriterMsg& msg);

  enum class RecvStatus { Message, Timeout, Closed };
  // Takes the oldest message without waiting.
  bool try_recv(WriterMsg& out);
  // Takes the oldest message, waiting until `deadline`. Closed: the queue is empty and every
  // sender is gone.
  RecvStatus recv_until(WriterMsg& out, std::chrono::steady_clock::time_point deadline);

  // Every sending end is gone: the consumer ends once the queue is empty.
  void close_senders();
  // The consumer is gone: later messages are refused.
  void close_receiver();

  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    std::atomic<std::size_t> seq;
    WriterMsg msg;
  };

  bool push(WriterMsg& msg);
  bool pop(WriterMsg& out);
  bool ready() const;  // a message waits at the head
  void wake_consumer(bool always);
  void wake_producers();

  const std::size_t capacity_;
  const std::size_t wake_batch_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  alignas(64) std::atomic<bool> consumer_sleeping_{false};
  std::atomic<int> producers_waiting_{0};
  std::atomic<bool> senders_closed_{false};
  std::atomic<bool> receiver_closed_{false};
  Mutex mu_;  // pairs with the two condition variables; guards no data
  std::condition_variable has_message_;
  std::condition_variable has_room_;
};

// The sending end of a channel. The channel closes for its consumer when the last copy of the
// shared pointer that holds a Sender is released.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel_->close_senders(); }

  bool try_send(WriterMsg& msg) { return channel_->try_send(msg); }
  bool send(WriterMsg& msg) { return channel_->send(msg); }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace zorv::corelog
