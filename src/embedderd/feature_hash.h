#pragma once
// The fixed hash of the lexical features: FNV-1a over 32-bit units (code points or sub-hashes),
// finished with the MurmurHash3 64-bit finaliser so that every bit of the result is well mixed.
// Pure integer arithmetic: identical on every machine, compiler and run.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorv::embedderd {

inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a_step(std::uint64_t h, std::uint32_t unit) {
  return (h ^ unit) * kFnvPrime;
}

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// The start value for the features of one kind (word, bigram, n-gram of a given length), so that
// equal unit sequences of different kinds hash apart.
constexpr std::uint64_t kind_seed(std::uint32_t kind) {
  return fnv1a_step(kFnvOffset, kind);
}

constexpr std::uint64_t hash_units(std::uint64_t seed, std::span<const char32_t> units) {
  std::uint64_t h = seed;
  for (char32_t unit : units) h = fnv1a_step(h, static_cast<std::uint32_t>(unit));
  return fmix64(h);
}

// Combines two finished hashes (for example of two words) into one, order-sensitive.
constexpr std::uint64_t hash_pair(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = seed;
  h = fnv1a_step(h, static_cast<std::uint32_t>(a));
  h = fnv1a_step(h, static_cast<std::uint32_t>(a >> 32));
  h = fnv1a_step(h, static_cast<std::uint32_t>(b));
  h = fnv1a_step(h, static_cast<std::uint32_t>(b >> 32));
  return fmix64(h);
}

// Maps a feature hash to a dimension in [0, dims) from its low 32 bits (multiply-shift, no
// modulo bias worth noting) and a sign from its top bit.
constexpr std::size_t hash_dimension(std::uint64_t h, std::size_t dims) {
  return static_cast<std::size_t>(((h & 0xffffffffULL) * dims) >> 32);
}
constexpr float hash_sign(std::uint64_t h) {
  return (h >> 63) != 0 ? -1.0F : 1.0F;
}

}  // namespace zorv::embedderd
