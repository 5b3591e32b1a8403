/*
 * Sends batches of rows from a producer thread through a StoredBatchPipe to the test's own thread
 * and checks what arrives and how the stream ends. The producer fills strings, pushes rows that
 * point into them and closes; the consumer pops until nothing comes and hands each batch back with
 * recycle. Closing lets the batches already pushed through, while cancelling from the consumer's
 * side must free a blocked producer.
 */
#include "embedder/storage/stored_batch_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorv::embedder::storage {
namespace {

// Rows of one batch whose views point into `storage`.
std::vector<StoredVectorRow> rows_of(
    const std::vector<std::pair<std::string, std::string>>& storage,
    std::optional<nlohmann::json> metadata) {
  std::vector<StoredVectorRow> rows;
  for (const auto& [id, bytes] : storage) rows.push_back({id, bytes, metadata});
  return rows;
}

TEST(StoredBatchPipe, BatchesArriveInOrderWithTheirOwnCopiesOfTheRows) {
  constexpr int kBatches = 50;
  StoredBatchPipe pipe;
  std::thread producer([&] {
    for (int b = 0; b < kBatches; ++b) {
      // The source buffers change after each push, as the store's reused buffers do.
      std::vector<std::pair<std::string, std::string>> storage;
      // Row counts cycle from 1 to 7: batch 6 has seven rows and batch 7 one, so rows left over
      // from a larger batch would show as a wrong count.
      for (int r = 0; r <= b % 7; ++r) {
        // Row 0 is made of NUL bytes, so bytes handled as a C string would come out empty.
        storage.emplace_back("id-" + std::to_string(b) + "-" + std::to_string(r),
                             std::string(static_cast<std::size_t>(b + 1), static_cast<char>(r)));
      }
      std::optional<nlohmann::json> metadata;
      if (b % 2 == 0) metadata = nlohmann::json{{"b", b}};
      auto rows = rows_of(storage, metadata);
      pipe.push(rows);
      // Overwriting at the same length changes the characters in place, so a pipe that kept views
      // would deliver question marks as ids.
      for (auto& [id, bytes] : storage) id.assign(id.size(), '?');
    }
    pipe.close();
  });
  int b = 0;
  while (auto batch = pipe.pop()) {
    ASSERT_EQ(batch->rows.size(), static_cast<std::size_t>(b % 7 + 1)) << b;
    for (std::size_t r = 0; r < batch->rows.size(); ++r) {
      const StoredVectorRow& row = batch->rows[r];
      EXPECT_EQ(row.id, "id-" + std::to_string(b) + "-" + std::to_string(r));
      EXPECT_EQ(row.bytes, std::string(static_cast<std::size_t>(b + 1), static_cast<char>(r)));
      if (b % 2 == 0) {
        ASSERT_TRUE(row.metadata.has_value());
        EXPECT_EQ((*row.metadata)["b"], b);
      } else {
        EXPECT_FALSE(row.metadata.has_value());
      }
    }
    pipe.recycle(std::move(*batch));
    ++b;
  }
  producer.join();
  // Catches batches lost at the end, which the loop above would not notice.
  EXPECT_EQ(b, kBatches);
}

TEST(StoredBatchPipe, EmptyWhenClosedWithoutBatches) {
  StoredBatchPipe pipe;
  pipe.close();
  EXPECT_FALSE(pipe.pop().has_value());
}

TEST(StoredBatchPipe, CancelledConsumerReleasesAWaitingProducer) {
  StoredBatchPipe pipe;
  std::vector<std::pair<std::string, std::string>> storage = {{"a", "bytes"}};
  auto rows = rows_of(storage, std::nullopt);
  // More pushes than the pipe holds: without the cancel below the producer would wait forever.
  std::thread producer([&] {
    for (std::size_t i = 0; i < StoredBatchPipe::kDepth + 5; ++i) pipe.push(rows);
    pipe.close();
  });
  auto first = pipe.pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rows.at(0).id, "a");
  pipe.cancel();
  producer.join();
  // Once cancelled, the pipe gives out nothing more, although the producer pushed further batches.
  EXPECT_FALSE(pipe.pop().has_value());
}

}  // namespace
}  // namespace zorv::embedder::storage
