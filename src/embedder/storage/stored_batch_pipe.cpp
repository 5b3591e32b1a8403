/*
 * Passes rows between two threads through a queue under one mutex, with one condition variable for
 * both directions. `push` copies rows into a spare batch and queues it, `pop` takes the oldest,
 * and `recycle` returns its buffers for a later `push`. After `close` the consumer still drains
 * the queue; `cancel` empties it and releases a waiting producer.
 */
#include "embedder/storage/stored_batch_pipe.h"

namespace zorv::embedder::storage {

void CopiedRows::assign(std::span<StoredVectorRow> from) {
  std::size_t total = 0;
  for (const StoredVectorRow& row : from) total += row.id.size() + row.bytes.size();
  // Clearing keeps the capacity, so a recycled batch that is large enough allocates nothing here.
  bytes.clear();
  // Room for everything first: views taken below stay valid because `bytes` never reallocates.
  bytes.reserve(total);
  rows.clear();
  rows.reserve(from.size());
  const auto copy = [&](std::string_view part) {
    const std::size_t begin = bytes.size();
    bytes.insert(bytes.end(), part.begin(), part.end());
    return std::string_view(bytes.data() + begin, part.size());
  };
  for (StoredVectorRow& row : from) {
    const std::string_view id = copy(row.id);
    const std::string_view vector = copy(row.bytes);
    rows.push_back({id, vector, std::move(row.metadata)});
  }
}

void StoredBatchPipe::push(std::span<StoredVectorRow> rows) {
  CopiedRows batch;
  {
    UniqueLock lock(mu_);
    changed_.wait(lock.native(),
                  [&]() REQUIRES(mu_) { return full_.size() < kDepth || cancelled_; });
    if (cancelled_) return;
    if (!spare_.empty()) {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  batch.assign(rows);  // outside the lock: the consumer keeps working meanwhile
  {
    MutexLock lock(mu_);
    // The consumer may have cancelled during the copy; queueing now would refill what `cancel`
    // emptied.
    if (cancelled_) return;
    full_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

void StoredBatchPipe::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<CopiedRows> StoredBatchPipe::pop() {
  std::optional<CopiedRows> batch;
  {
    UniqueLock lock(mu_);
    changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return !full_.empty() || closed_; });
    // Reached only after `close`, once every queued batch has been handed out.
    if (full_.empty()) return std::nullopt;
    batch.emplace(std::move(full_.front()));
    full_.pop_front();
  }
  changed_.notify_all();
  return batch;
}

void StoredBatchPipe::cancel() {
  {
    MutexLock lock(mu_);
    cancelled_ = true;
    full_.clear();
  }
  changed_.notify_all();
}

void StoredBatchPipe::recycle(CopiedRows&& batch) {
  MutexLock lock(mu_);
  spare_.push_back(std::move(batch));
}

}  // namespace zorv::embedder::storage
