/*
 * Fills a KeyFilter exactly to its capacity, then checks that each added key is found, that keys
 * never added are mostly refused, and that a reset forgets everything.
 */
#include "embedder/storage/key_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::embedder::storage {
namespace {

TEST(KeyFilter, FindsEveryKeyAddedAndFewOthers) {
  constexpr std::size_t kKeys = 20'000;
  KeyFilter filter(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) filter.add(cache_key(1, "in " + std::to_string(i)));
  for (std::size_t i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(filter.may_contain(cache_key(1, "in " + std::to_string(i)))) << i;
  }
  std::size_t false_positives = 0;
  for (std::size_t i = 0; i < kKeys; ++i) {
    false_positives += filter.may_contain(cache_key(1, "out " + std::to_string(i))) ? 1 : 0;
  }
  // About 0.8% at capacity.
  EXPECT_LT(false_positives, kKeys / 50);
  // The quality byte is part of the key.
  std::size_t other_level = 0;
  // At the 0.8% rate about 8 of these 1000 keys pass by chance, so 50 leaves slack; if the level
  // did not reach the hashes, all 1000 would pass.
  for (std::size_t i = 0; i < 1000; ++i) {
    other_level += filter.may_contain(cache_key(2, "in " + std::to_string(i))) ? 1 : 0;
  }
  EXPECT_LT(other_level, 50u);

  // With every bit cleared the first probe already fails, so even a chance match is impossible and
  // the check can be exact.
  filter.reset();
  EXPECT_FALSE(filter.may_contain(cache_key(1, "in 0")));
}

}  // namespace
}  // namespace zorv::embedder::storage
