/*
 * Decides per source whether a record may pass. check() fetches or creates the bucket, applies a
 * ban or a refill, then takes a token or records the shortage. Time comes only from the caller.
 */
#include "corelog/rate_limiter.h"

#include <algorithm>
#include <limits>

namespace zorv::corelog {

const SourceBucket* RateLimiter::find(std::string_view src) const {
  auto it = buckets_.find(src);
  return it == buckets_.end() ? nullptr : &it->second;
}

SourceBucket& RateLimiter::bucket_for(std::string_view src, std::uint64_t now) {
  if (auto it = buckets_.find(src); it != buckets_.end()) return it->second;
  // The empty check keeps one source tracked even when max_sources is 0. Eviction scans every
  // bucket, but only for a new source at the cap.
  if (!buckets_.empty() && buckets_.size() >= config_.max_sources) {
    auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& a, auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    buckets_.erase(oldest);
  }
  SourceBucket fresh;
  fresh.tokens = config_.burst;
  fresh.last_refill = now;
  fresh.last_seen = now;
  return buckets_.emplace(std::string(src), fresh).first->second;
}

LogResult<> RateLimiter::check(std::string_view src, std::uint64_t now) {
  SourceBucket& b = bucket_for(src, now);
  b.last_seen = now;
  if (b.banned_until > now)
    return std::unexpected(LoggerError::rate_limited(src, b.banned_until - now));
  if (b.banned_until != 0) {
    // The ban is over: start again with a full bucket.
    b.tokens = config_.burst;
    b.last_refill = now;
    b.first_refusal.reset();
    b.banned_until = 0;
  } else if (now > b.last_refill) {
    b.tokens =
        std::min(b.tokens + config_.refill_per_sec * static_cast<double>(now - b.last_refill),
                 config_.burst);
    b.last_refill = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return {};
  }
  // Later accepted records don't clear this mark; only a ban does.
  if (!b.first_refusal) b.first_refusal = now;
  const std::uint64_t short_for = now >= *b.first_refusal ? now - *b.first_refusal : 0;
  // With a grace of 3, a shortage first seen at 10 is tolerated at 11 (1 + 1 < 3) and banned at
  // 12.
  if (short_for + 1 < config_.grace_secs) {
    return std::unexpected(LoggerError::rate_limited(src, 1));
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping around.
  b.banned_until = now > kMax - config_.ban_secs ? kMax : now + config_.ban_secs;
  b.tokens = 0;
  b.first_refusal.reset();
  return std::unexpected(LoggerError::rate_limited(src, b.banned_until - now));
}

}  // namespace zorv::corelog
