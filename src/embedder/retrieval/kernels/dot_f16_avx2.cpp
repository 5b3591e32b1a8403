// binary16 block scores with AVX2 + F16C. The lanes run across the 16 documents of a block, so
// each document's products are still added one component after another, exactly as the scalar
// rule does; several blocks are kept in flight to hide the latency of the additions.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

inline __m256 widen(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <std::size_t kBlocks>
inline void score_blocks(const float* query, const std::uint16_t* blocks, std::size_t dims,
                         float* out) {
  const std::size_t stride = dims * kF16BlockDocs;
  __m256 low_f32x8[kBlocks];
  __m256 high_f32x8[kBlocks];
  for (std::size_t t = 0; t < kBlocks; ++t) {
    low_f32x8[t] = _mm256_set1_ps(-0.0f);
    high_f32x8[t] = _mm256_set1_ps(-0.0f);
  }
  for (std::size_t j = 0; j < dims; ++j) {
    const __m256 q_f32x8 = _mm256_set1_ps(query[j]);
    for (std::size_t t = 0; t < kBlocks; ++t) {
      const std::uint16_t* row = blocks + t * stride + j * kF16BlockDocs;
      // Multiply, then add: never fused, so each step rounds as the scalar rule does.
      low_f32x8[t] = _mm256_add_ps(low_f32x8[t], _mm256_mul_ps(widen(row), q_f32x8));
      high_f32x8[t] = _mm256_add_ps(high_f32x8[t], _mm256_mul_ps(widen(row + 8), q_f32x8));
    }
  }
  for (std::size_t t = 0; t < kBlocks; ++t) {
    _mm256_storeu_ps(out + t * kF16BlockDocs, low_f32x8[t]);
    _mm256_storeu_ps(out + t * kF16BlockDocs + 8, high_f32x8[t]);
  }
}

}  // namespace

void dot_f16_blocks_avx2(const float* query, const std::uint16_t* blocks, std::size_t dims,
                         std::size_t block_count, float* out) {
  const std::size_t stride = dims * kF16BlockDocs;
  std::size_t b = 0;
  for (; b + 4 <= block_count; b += 4) {
    score_blocks<4>(query, blocks + b * stride, dims, out + b * kF16BlockDocs);
  }
  for (; b < block_count; ++b) {
    score_blocks<1>(query, blocks + b * stride, dims, out + b * kF16BlockDocs);
  }
}

}  // namespace zorv::embedder::retrieval::kernels
