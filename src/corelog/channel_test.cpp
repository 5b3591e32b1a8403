/*
 * Checks the queue's contract through its public calls: order, refusal when full, timeout and
 * closing from either end. Three tests run on one thread, so scheduling does not affect them; the
 * last lets several producers compete for a few slots while the test thread is the only consumer.
 * Each message carries a short text that identifies it when it comes out.
 */
#include "corelog/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zorv::corelog {
namespace {

using Status = Channel::RecvStatus;

WriterMsg record(const std::string& text) {
  return WriterRecord{text, 0};
}

std::string text_of(const WriterMsg& msg) {
  return std::get<WriterRecord>(msg).data;
}

TEST(Channel, OffersFailWhenFullAndOrderIsKept) {
  Channel channel(3);
  for (int i = 0; i < 3; ++i) {
    auto msg = record(std::to_string(i));
    ASSERT_TRUE(channel.try_send(msg));
  }
  auto extra = record("x");
  EXPECT_FALSE(channel.try_send(extra));
  EXPECT_EQ(text_of(extra), "x");  // a refused message is left as it was

  WriterMsg out;
  // Round r takes message r and refills the freed slot with r + 3, so the queue is full again
  // after each round; round 3 reads what round 0 sent.
  for (int round = 0; round < 5; ++round) {  // wraps around the slots several times
    ASSERT_TRUE(channel.try_recv(out));
    auto next = record(std::to_string(round + 3));
    ASSERT_TRUE(channel.try_send(next));
    EXPECT_EQ(text_of(out), std::to_string(round));
  }
}

TEST(Channel, TimesOutWhenEmptyAndClosesWhenSendersAreGone) {
  auto channel = std::make_shared<Channel>(4);
  auto sender = std::make_shared<Sender>(channel);
  WriterMsg out;
  EXPECT_EQ(channel->recv_until(out, std::chrono::steady_clock::now()), Status::Timeout);

  auto msg = record("last");
  ASSERT_TRUE(sender->try_send(msg));
  auto copy = sender;
  // One reference remains in `copy`, so the Sender is not destroyed here and the channel stays
  // open.
  sender.reset();
  copy.reset();  // the last sending end is gone
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_EQ(channel->recv_until(out, far), Status::Message);  // queued messages still come out
  EXPECT_EQ(text_of(out), "last");
  EXPECT_EQ(channel->recv_until(out, far), Status::Closed);
}

TEST(Channel, RefusesAfterTheReceiverIsGone) {
  Channel channel(4);
  channel.close_receiver();
  auto msg = record("x");
  EXPECT_FALSE(channel.try_send(msg));
  EXPECT_FALSE(channel.send(msg));
}

TEST(Channel, ManyProducersDeliverEveryMessageOnce) {
  constexpr int kProducers = 3;
  constexpr int kEach = 20'000;
  auto channel = std::make_shared<Channel>(64);  // small, so that senders wait for room
  std::vector<std::thread> producers;
  {
    // This scope drops the test's own reference and leaves those captured by the threads. If it
    // stayed alive, the receive loop below would not see Closed and would sit until its one-hour
    // deadline.
    auto sender = std::make_shared<Sender>(channel);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([sender, p] {
        for (int i = 0; i < kEach; ++i) {
          auto msg = record(std::to_string(p * kEach + i));
          ASSERT_TRUE(sender->send(msg));
        }
      });
    }
  }
  std::vector<int> seen(kProducers * kEach, 0);
  std::vector<int> last(kProducers, -1);
  WriterMsg out;
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  while (channel->recv_until(out, far) == Status::Message) {
    // The value encodes its origin: 45'000 is producer 2, index 5'000.
    const int v = std::stoi(text_of(out));
    ++seen[static_cast<std::size_t>(v)];
    EXPECT_GT(v % kEach, last[static_cast<std::size_t>(v / kEach)]);  // per-producer order
    last[static_cast<std::size_t>(v / kEach)] = v % kEach;
  }
  for (auto& t : producers) t.join();
  // Counting the entries equal to one catches lost and repeated messages alike.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kProducers * kEach);
}

}  // namespace
}  // namespace zorv::corelog
