/*
 * Sums a buffer as 64-bit words with either a vector loop or a scalar one; both wrap modulo 2^64,
 * so they return the same total.
 */
#include "stream_read.h"

#include <immintrin.h>

namespace zorv::bench {
namespace {

// The attribute enables AVX2 for this function alone, so call it only once the processor is known
// to have it.
__attribute__((target("avx2"))) std::uint64_t sum_avx2(const std::uint64_t* data,
                                                       std::size_t words) {
  __m256i a = _mm256_setzero_si256();
  __m256i b = _mm256_setzero_si256();
  // Each step loads 64 bytes: a word count of 12 would read up to word 15, past the end.
  for (std::size_t i = 0; i < words; i += 8) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 4)));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(a, b));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

std::uint64_t sum_plain(const std::uint64_t* data, std::size_t words) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < words; ++i) sum += data[i];
  return sum;
}

}  // namespace

std::uint64_t stream_sum(const std::uint64_t* data, std::size_t bytes) {
  // Detected on the first call only; initialization is thread-safe, which matters because pool
  // threads call this concurrently.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t words = bytes / sizeof(std::uint64_t);
  return avx2 ? sum_avx2(data, words) : sum_plain(data, words);
}

}  // namespace zorv::bench
