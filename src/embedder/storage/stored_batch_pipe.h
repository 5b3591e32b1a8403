#pragma once
// Hands batches of stored rows from the thread that reads a document store to the thread that
// fills the index, so that reading the next batch overlaps indexing this one. Each batch is a
// copy of the rows (their views point into the batch's own bytes); consumed batches are
// recycled, so their buffers are allocated once.
//
// One producer, one consumer. At most kDepth full batches wait; the producer blocks beyond that.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "embedder/storage/db.h"

namespace zorv::embedder::storage {

// A batch of StoredVectorRow whose ids and vector bytes it owns.
struct CopiedRows {
  // The ids and vector bytes of every row, back to back. A vector (not a string, whose short
  // contents move with it) keeps its bytes in place when the batch is moved.
  std::vector<char> bytes;
  std::vector<StoredVectorRow> rows;

  // Copies the views of `from` and moves its metadata.
  void assign(std::span<StoredVectorRow> from);
};

class StoredBatchPipe {
 public:
  static constexpr std::size_t kDepth = 2;

  // Producer: copies `rows` into a batch and queues it, waiting while kDepth batches are full.
  // Drops the rows once the consumer has cancelled.
  void push(std::span<StoredVectorRow> rows);
  // Producer: no more batches come.
  void close();

  // Consumer: the next batch, or nullopt once the pipe is closed and empty. Hand it back with
  // `recycle` when done.
  std::optional<CopiedRows> pop();
  void recycle(CopiedRows&& batch);
  // Consumer: takes no more batches (e.g. it is leaving on an exception); the producer no longer
  // waits and its rows are dropped.
  void cancel();

 private:
  Mutex mu_;
  std::condition_variable changed_;
  std::deque<CopiedRows> full_ GUARDED_BY(mu_);
  std::vector<CopiedRows> spare_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

}  // namespace zorv::embedder::storage
