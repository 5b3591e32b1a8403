/*
 * Checks the token bucket, the ban and the eviction with hand-picked times in seconds, so no clock
 * or waiting is involved. The tests push many records through one moment with accepted(), compare
 * how many passed, and look at the bucket through find() where the count alone doesn't show the
 * state.
 */
#include "corelog/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::corelog {
namespace {

// Refused tries count as well: they start or extend a shortage, so `tries` above the available
// tokens can set off a ban.
int accepted(RateLimiter& limiter, std::string_view src, std::uint64_t t, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limiter.check(src, t) ? 1 : 0;
  return n;
}

TEST(RateLimiter, ThreeBusySecondsEndInABan) {
  RateLimiter limiter;
  const std::uint64_t t0 = 1'000;
  EXPECT_EQ(accepted(limiter, "s", t0, 1000), 200);
  EXPECT_EQ(accepted(limiter, "s", t0 + 1, 1000), 100);
  EXPECT_EQ(accepted(limiter, "s", t0 + 2, 1000), 100);
  // The ban starts at t0 + 2, the third short second, and lasts 30 seconds.
  EXPECT_EQ(limiter.find("s")->banned_until, t0 + 32);
  // Refill time passes, but the ban holds up to, not including, t0 + 32.
  EXPECT_EQ(accepted(limiter, "s", t0 + 10, 10), 0);
  EXPECT_EQ(accepted(limiter, "s", t0 + 31, 10), 0);
  auto refused = limiter.check("s", t0 + 31);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LoggerError::Kind::RateLimited);
  EXPECT_EQ(refused.error().src(), "s");
  // Then a full bucket again.
  EXPECT_EQ(accepted(limiter, "s", t0 + 32, 1000), 200);
  // Other sources are not affected.
  EXPECT_EQ(accepted(limiter, "other", t0 + 2, 300), 200);
}

TEST(RateLimiter, RefillIsCappedAtTheBurst) {
  RateLimiter limiter;
  EXPECT_EQ(accepted(limiter, "s", 1, 150), 150);
  // 50 tokens are left and 99 seconds would add 9,900, but the bucket holds no more than 200.
  EXPECT_EQ(accepted(limiter, "s", 100, 1000), 200);
}

TEST(RateLimiter, LaterShortageAfterAnOldRefusalBansAtOnce) {
  RateLimiter limiter;
  EXPECT_EQ(accepted(limiter, "s", 10, 201), 200);  // first refusal at 10, inside grace
  EXPECT_EQ(accepted(limiter, "s", 11, 50), 50);    // accepting keeps the first refusal
  EXPECT_EQ(limiter.find("s")->first_refusal, 10u);
  EXPECT_EQ(limiter.find("s")->banned_until, 0u);
  EXPECT_EQ(accepted(limiter, "s", 12, 201), 150);  // 50 left + 100 refilled, then a ban
  EXPECT_EQ(limiter.find("s")->banned_until, 42u);
}

TEST(RateLimiter, CustomLimits) {
  RateLimiter limiter(RateLimitConfig{
      .refill_per_sec = 1, .burst = 2, .grace_secs = 1, .ban_secs = 5, .max_sources = 8});
  EXPECT_EQ(accepted(limiter, "s", 0, 3), 2);  // grace 1: the first shortage bans
  EXPECT_EQ(limiter.find("s")->banned_until, 5u);
  // At 5 the ban is just over, and the bucket restarts with its full burst of 2.
  EXPECT_EQ(accepted(limiter, "s", 5, 3), 2);
}

TEST(RateLimiter, EvictsTheSourceSeenLeastRecently) {
  RateLimiter limiter;
  ASSERT_TRUE(limiter.check("old", 1));
  // With "old" this makes 4,096 sources, exactly the cap.
  for (int i = 1; i < 4'096; ++i) ASSERT_TRUE(limiter.check("s" + std::to_string(i), 2));
  ASSERT_TRUE(limiter.check("old", 3));  // "old" is now the most recent
  EXPECT_EQ(limiter.tracked_sources(), 4'096u);

  ASSERT_TRUE(limiter.check("new", 4));
  EXPECT_EQ(limiter.tracked_sources(), 4'096u);
  EXPECT_NE(limiter.find("old"), nullptr);
  EXPECT_NE(limiter.find("new"), nullptr);
  // The others were all seen at 2, and which of them goes is left open, so the test counts the
  // missing ones instead of naming one.
  int missing = 0;
  for (int i = 1; i < 4'096; ++i) missing += limiter.find("s" + std::to_string(i)) ? 0 : 1;
  EXPECT_EQ(missing, 1);
}

TEST(RateLimiter, EvictedSourceComesBackWithAFullBucket) {
  RateLimitConfig config;
  config.max_sources = 2;
  RateLimiter limiter(config);
  // This empties the bucket and marks a shortage; eviction forgets both.
  EXPECT_EQ(accepted(limiter, "a", 1, 1000), 200);
  ASSERT_TRUE(limiter.check("b", 2));
  ASSERT_TRUE(limiter.check("c", 3));  // evicts "a", the least recently seen
  EXPECT_EQ(limiter.find("a"), nullptr);
  EXPECT_EQ(accepted(limiter, "a", 3, 1000), 200);  // evicts "b"
  EXPECT_NE(limiter.find("c"), nullptr);
  EXPECT_EQ(limiter.find("b"), nullptr);
}

}  // namespace
}  // namespace zorv::corelog
