#include "base/recent_map.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

TEST(RecentMap, KeepsWhatIsUsedWithinTheBudgetAndDropsTheRest) {
  RecentMap<int, std::string> map(100);  // two generations of 50 bytes
  for (int key = 0; key < 5; ++key) map.put(key, std::to_string(key), 10);
  EXPECT_EQ(map.size(), 5u);
  // The sixth entry starts a new generation; the first five become the older one.
  map.put(5, "5", 10);
  ASSERT_NE(map.find(0), nullptr);  // moves into the newer generation
  EXPECT_EQ(*map.find(0), "0");
  for (int key = 6; key < 9; ++key) map.put(key, std::to_string(key), 10);
  // Another rotation: 1..4 were never used again and go; 0 and 5..8 stay.
  map.put(9, "9", 10);
  for (int key : {1, 2, 3, 4}) EXPECT_EQ(map.find(key), nullptr) << key;
  for (int key : {0, 5, 6, 7, 8, 9}) EXPECT_NE(map.find(key), nullptr) << key;
  EXPECT_LE(map.size(), 10u);
}

TEST(RecentMap, PutReplacesEraseAndClearForget) {
  RecentMap<std::string, int> map(1000);
  map.put("a", 1, 10);
  map.put("a", 2, 10);
  EXPECT_EQ(*map.find("a"), 2);
  EXPECT_EQ(map.size(), 1u);
  map.put("big", 3, 501);  // more than half the budget: not kept
  EXPECT_EQ(map.find("big"), nullptr);
  map.erase("a");
  EXPECT_EQ(map.find("a"), nullptr);
  map.put("b", 4, 10);
  map.clear();
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace zorv
