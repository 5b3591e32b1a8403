// binary16 block scores with AVX-512: one 16-lane vector per block (one lane per document),
// component j of the block widened from one 32-byte load, products added in component order.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

inline __m512 widen(const std::uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <std::size_t kBlocks>
inline void score_blocks(const float* query, const std::uint16_t* blocks, std::size_t dims,
                         float* out) {
  const std::size_t stride = dims * kF16BlockDocs;
  __m512 sums_f32x16[kBlocks];
  for (std::size_t t = 0; t < kBlocks; ++t) sums_f32x16[t] = _mm512_set1_ps(-0.0f);
  for (std::size_t j = 0; j < dims; ++j) {
    const __m512 q_f32x16 = _mm512_set1_ps(query[j]);
    for (std::size_t t = 0; t < kBlocks; ++t) {
      // Multiply, then add: never fused, so each step rounds as the scalar rule does.
      sums_f32x16[t] = _mm512_add_ps(
          sums_f32x16[t], _mm512_mul_ps(widen(blocks + t * stride + j * kF16BlockDocs), q_f32x16));
    }
  }
  for (std::size_t t = 0; t < kBlocks; ++t)
    _mm512_storeu_ps(out + t * kF16BlockDocs, sums_f32x16[t]);
}

}  // namespace

void dot_f16_blocks_avx512(const float* query, const std::uint16_t* blocks, std::size_t dims,
                           std::size_t block_count, float* out) {
  const std::size_t stride = dims * kF16BlockDocs;
  std::size_t b = 0;
  for (; b + 8 <= block_count; b += 8) {
    score_blocks<8>(query, blocks + b * stride, dims, out + b * kF16BlockDocs);
  }
  for (; b + 2 <= block_count; b += 2) {
    score_blocks<2>(query, blocks + b * stride, dims, out + b * kF16BlockDocs);
  }
  for (; b < block_count; ++b) {
    score_blocks<1>(query, blocks + b * stride, dims, out + b * kF16BlockDocs);
  }
}

}  // namespace zorv::embedder::retrieval::kernels
