#pragma once
// Per-source rate limit of the file logger: a token bucket per source, a grace window for short
// shortages and a ban for sources that stay over their rate.
//
// Thread safety: none; the owner serialises calls (the logger holds it behind a mutex).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corelog/logger_error.h"

namespace zorv::corelog {

struct RateLimitConfig {
  double refill_per_sec = 100.0;    // tokens added per second
  double burst = 200.0;             // bucket size
  std::uint64_t grace_secs = 3;     // shortage seconds tolerated before a ban
  std::uint64_t ban_secs = 30;      // ban duration
  std::size_t max_sources = 4'096;  // sources tracked at once
};

struct SourceBucket {
  double tokens = 0;
  std::uint64_t last_refill = 0;               // epoch seconds
  std::uint64_t last_seen = 0;                 // epoch seconds
  std::optional<std::uint64_t> first_refusal;  // first refusal of a shortage not yet banned
  std::uint64_t banned_until = 0;              // epoch seconds, 0 = not banned
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimitConfig config = {}) : config_(config) {}

  // Takes a token for one record of `src` at time `now` (epoch seconds), or refuses with
  // RateLimited. A source seen for the first time when `max_sources` are tracked evicts the one
  // seen least recently.
  LogResult<> check(std::string_view src, std::uint64_t now);

  std::size_t tracked_sources() const { return buckets_.size(); }
  // The state of a tracked source, or nullptr.
  const SourceBucket* find(std::string_view src) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  SourceBucket& bucket_for(std::string_view src, std::uint64_t now);

  RateLimitConfig config_;
  std::unordered_map<std::string, SourceBucket, Hash, std::equal_to<>> buckets_;
};

}  // namespace zorv::corelog
