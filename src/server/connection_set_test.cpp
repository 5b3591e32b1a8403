#include "server/connection_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zorv::server {
namespace {

struct Crowd {
  ConnectionSet& set;
  std::vector<std::unique_ptr<ConnectionSet::Registration>> members;

  void join(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(std::make_unique<ConnectionSet::Registration>(
          set, std::make_shared<ConnectionSet::Member>()));
    }
  }
  // The most recent `n` members leave, newest first.
  void leave(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) members.pop_back();
  }
};

// The set reports a crowd gone when the open connections fall to half of their peak, so that the
// service can give the crowd's memory back; small numbers of clients coming and going never
// trigger it.
TEST(ConnectionSetTest, ReportsWhenACrowdOfConnectionsHasGone) {
  struct Case {
    const char* name;
    std::size_t peak;
    std::size_t leaving;
    int expected_reports;
  };
  const Case cases[] = {
      {"below the floor", ConnectionSet::kShrinkFloor - 1, ConnectionSet::kShrinkFloor - 1, 0},
      {"fewer than half leave", 1000, 499, 0},
      {"half leave", 1000, 500, 1},
      // 1000 -> 500 and 500 -> 250 report; a peak of 250 is below the floor, but the last
      // member of the crowd leaving reports once more.
      {"all leave", 1000, 1000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reports = 0;
    ConnectionSet set([&] { ++reports; });
    Crowd crowd{set, {}};
    crowd.join(c.peak);
    EXPECT_EQ(set.size(), c.peak);
    crowd.leave(c.leaving);
    EXPECT_EQ(reports, c.expected_reports);
    EXPECT_EQ(set.size(), c.peak - c.leaving);
  }
}

TEST(ConnectionSetTest, ANewCrowdAfterAReportIsReportedAgain) {
  int reports = 0;
  ConnectionSet set([&] { ++reports; });
  Crowd crowd{set, {}};
  crowd.join(600);
  crowd.leave(600);
  const int after_first = reports;
  EXPECT_GE(after_first, 1);
  crowd.join(600);
  crowd.leave(300);
  EXPECT_EQ(reports, after_first + 1);
}

}  // namespace
}  // namespace zorv::server
