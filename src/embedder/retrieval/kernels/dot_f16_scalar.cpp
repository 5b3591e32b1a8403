// Reference binary16 block scores: per document, products of widened values added in component
// order starting from -0.0.

#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"

namespace zorv::embedder::retrieval::kernels {

// Scores the sixteen documents of each block against the query, walking the components in the
// outer loop and the documents in the inner one, as they lie in memory.
void dot_f16_blocks_scalar(const float* query, const std::uint16_t* blocks, std::size_t dims,
                           std::size_t block_count, float* out) {
  for (std::size_t b = 0; b < block_count; ++b) {
    const std::uint16_t* block = blocks + b * dims * kF16BlockDocs;
    float sums[kF16BlockDocs];
    // Adding -0.0 changes no value, not even -0.0, whereas a start at +0.0 would turn a sum of
    // negative zeros positive. With dims 0 each score is -0.0.
    for (float& s : sums) s = -0.0f;
    for (std::size_t j = 0; j < dims; ++j) {
      const float q = query[j];
      for (std::size_t lane = 0; lane < kF16BlockDocs; ++lane) {
        const float product = q * f16_to_f32_scalar(block[j * kF16BlockDocs + lane]);
        sums[lane] = sums[lane] + product;
      }
    }
    for (std::size_t lane = 0; lane < kF16BlockDocs; ++lane)
      out[b * kF16BlockDocs + lane] = sums[lane];
  }
}

}  // namespace zorv::embedder::retrieval::kernels
