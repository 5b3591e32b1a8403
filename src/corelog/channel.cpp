#include "corelog/channel.h"

#include <algorithm>
#include <cstdint>

namespace zorv::corelog {

// Each slot carries a sequence number (the ring buffer of D. Vyukov): a slot at position p is free
// for a producer when its sequence is p, and holds a message for the consumer when it is p + 1.
// After the consumer takes it, the sequence becomes p + capacity, the slot's next position.

Channel::Channel(std::size_t capacity, std::size_t wake_batch)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      wake_batch_(std::clamp<std::size_t>(wake_batch, 1, capacity_)),
      slots_(new Slot[capacity_]) {
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

bool Channel::push(WriterMsg& msg) {
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  while (true) {
    slot = &slots_[pos % capacity_];
    const std::size_t seq = slot->seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
  slot->msg = std::move(msg);
  slot->seq.store(pos + 1, std::memory_order_release);
  return true;
}

bool Channel::ready() const {
  const std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  const std::size_t seq = slots_[pos % capacity_].seq.load(std::memory_order_acquire);
  return seq == pos + 1;
}

bool Channel::pop(WriterMsg& out) {
  const std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  Slot& slot = slots_[pos % capacity_];
  if (slot.seq.load(std::memory_order_acquire) != pos + 1) return false;
  // One consumer: no other thread moves dequeue_pos_.
  dequeue_pos_.store(pos + 1, std::memory_order_relaxed);
  out = std::move(slot.msg);
  slot.msg.emplace<WriterRecord>();  // a moved-from message may still own memory
  slot.seq.store(pos + capacity_, std::memory_order_release);
  return true;
}

void Channel::wake_producers() {
  // Pairs with the fence in send: either a waiting producer sees the free slot, or this thread
  // sees it waiting and wakes it under the mutex.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (producers_waiting_.load(std::memory_order_relaxed) > 0) {
    MutexLock lock(mu_);
    has_room_.notify_all();
  }
}

void Channel::wake_consumer(bool always) {
  // Pairs with the fence in recv_until: either the consumer sees the message before it sleeps,
  // or this thread sees it sleeping and wakes it under the mutex.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!consumer_sleeping_.load(std::memory_order_relaxed)) return;
  if (!always) {
    const std::size_t waiting =
        enqueue_pos_.load(std::memory_order_relaxed) - dequeue_pos_.load(std::memory_order_relaxed);
    if (waiting < wake_batch_) return;
  }
  MutexLock lock(mu_);
  has_message_.notify_one();
}

bool Channel::try_send(WriterMsg& msg) {
  if (receiver_closed_.load(std::memory_order_acquire)) return false;
  if (!push(msg)) return false;
  wake_consumer(false);
  return true;
}

bool Channel::send(WriterMsg& msg) {
  while (true) {
    if (receiver_closed_.load(std::memory_order_acquire)) return false;
    if (push(msg)) {
      wake_consumer(true);
      return true;
    }
    UniqueLock lock(mu_);
    producers_waiting_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (push(msg)) {
      producers_waiting_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      wake_consumer(true);
      return true;
    }
    // The timeout only bounds the cost of a missed wake-up; room is signalled by the consumer.
    has_room_.wait_for(lock.native(), std::chrono::milliseconds(10));
    producers_waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool Channel::try_recv(WriterMsg& out) {
  if (!pop(out)) return false;
  wake_producers();
  return true;
}

Channel::RecvStatus Channel::recv_until(WriterMsg& out,
                                        std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (try_recv(out)) return RecvStatus::Message;
    if (senders_closed_.load(std::memory_order_acquire)) {
      return try_recv(out) ? RecvStatus::Message : RecvStatus::Closed;
    }
    bool timed_out = false;
    {
      UniqueLock lock(mu_);
      consumer_sleeping_.store(true, std::memory_order_relaxed);
      // Pairs with the fence in wake_consumer.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!ready() && !senders_closed_.load(std::memory_order_acquire)) {
        timed_out = has_message_.wait_until(lock.native(), deadline) == std::cv_status::timeout;
      }
      consumer_sleeping_.store(false, std::memory_order_relaxed);
    }
    if (timed_out) return try_recv(out) ? RecvStatus::Message : RecvStatus::Timeout;
  }
}

void Channel::close_senders() {
  senders_closed_.store(true, std::memory_order_release);
  MutexLock lock(mu_);
  has_message_.notify_all();
}

void Channel::close_receiver() {
  receiver_closed_.store(true, std::memory_order_release);
  MutexLock lock(mu_);
  has_room_.notify_all();
}

}  // namespace zorv::corelog
