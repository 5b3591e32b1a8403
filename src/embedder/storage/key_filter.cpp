#include "embedder/storage/key_filter.h"

#include <algorithm>
#include <cstring>

namespace zorv::embedder::storage {
namespace {

// 10 bits per key and 7 probes: about 0.8% false positives at capacity.
constexpr std::uint64_t kBitsPerKey = 10;
constexpr int kProbes = 7;

// Two independent 64-bit hashes from the digest's bytes (and the quality byte, so the same text
// at two levels probes different bits); the probes are h1 + i * h2.
struct Hashes {
  std::uint64_t h1;
  std::uint64_t h2;
};

Hashes hashes(const CacheKey& key) {
  Hashes h{};
  std::memcpy(&h.h1, key.data() + 1, sizeof h.h1);
  std::memcpy(&h.h2, key.data() + 9, sizeof h.h2);
  h.h1 ^= std::uint64_t{key[0]} * 0x9E3779B97F4A7C15ULL;
  h.h2 |= 1;  // odd, so the probes never repeat one bit
  return h;
}

}  // namespace

KeyFilter::KeyFilter(std::size_t capacity)
    : bits_((std::max<std::size_t>(capacity, 1) * kBitsPerKey + 63) / 64 * 64),
      words_(new std::atomic<std::uint64_t>[bits_ / 64]) {
  reset();
}

void KeyFilter::add(const CacheKey& key) noexcept {
  const auto [h1, h2] = hashes(key);
  for (int i = 0; i < kProbes; ++i) {
    const std::uint64_t bit = (h1 + static_cast<std::uint64_t>(i) * h2) % bits_;
    words_[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
}

bool KeyFilter::may_contain(const CacheKey& key) const noexcept {
  const auto [h1, h2] = hashes(key);
  for (int i = 0; i < kProbes; ++i) {
    const std::uint64_t bit = (h1 + static_cast<std::uint64_t>(i) * h2) % bits_;
    if ((words_[bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64))) ==
        0) {
      return false;
    }
  }
  return true;
}

void KeyFilter::reset() noexcept {
  for (std::uint64_t w = 0; w < bits_ / 64; ++w) words_[w].store(0, std::memory_order_relaxed);
}

}  // namespace zorv::embedder::storage
