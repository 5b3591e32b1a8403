#pragma once
// Internal to zorv_retrieval: the function table of one instruction-set level.
//
// Every kernel computes exactly what its scalar reference computes.
// int8 dot products: codes in -127..127 (never -128); int32 sums are exact for n <= 133,000
// components (|product| <= 16,129, 2^31 / 16,129 ~ 133K).
// binary16 block layout: a block holds 16 documents component-major, element (j, lane) at
// j * 16 + lane; block b of a buffer starts at b * dims * 16. Each lane's score is the sum of
// float(q_j) * float(d_j) added in component order from -0.0, without fused multiply-add.

#include <cstddef>
#include <cstdint>

#include "embedder/retrieval/kernels/simd_level.h"

namespace zorv::embedder::retrieval::kernels {

inline constexpr std::size_t kF16BlockDocs = 16;

struct KernelTable {
  SimdLevel level;
  // Sum of a[i] * b[i].
  std::int32_t (*dot_i8)(const std::int8_t* a, const std::int8_t* b, std::size_t n);
  // out[r] = dot_i8(query, rows + r * dims, dims) for r < count.
  void (*dot_i8_rows)(const std::int8_t* query, const std::int8_t* rows, std::size_t dims,
                      std::size_t count, std::int32_t* out);
  // out[b * 16 + lane] = score of lane `lane` of block b against the widened query.
  void (*dot_f16_blocks)(const float* query, const std::uint16_t* blocks, std::size_t dims,
                         std::size_t block_count, float* out);
  void (*f32_to_f16)(const float* in, std::uint16_t* out, std::size_t n);
  void (*f16_to_f32)(const std::uint16_t* in, float* out, std::size_t n);
  // Largest |x| ignoring NaN; 0 for n == 0.
  float (*max_abs)(const float* in, std::size_t n);
  // out[i] = clamp(round_half_away(c * in[i]), -127, 127), NaN -> 0.
  void (*quantize_i8)(const float* in, std::size_t n, float c, std::int8_t* out);
  // out[i] = float(in[i]) * d.
  void (*dequantize_i8)(const std::int8_t* in, std::size_t n, float d, float* out);
};

// The table of the active level (set_simd_level / ScopedSimdLevel).
const KernelTable& active_kernels();
// The table of one level; REQUIRES: the processor supports it.
const KernelTable& kernels_for(SimdLevel level);

// Per-level tables, each defined in the files of its instruction set.
extern const KernelTable kScalarKernels;
extern const KernelTable kAvx2Kernels;
extern const KernelTable kAvx512Kernels;
extern const KernelTable kAvx512VnniKernels;

// Scalar references, also used for the tails of the vector kernels.
std::uint16_t f32_to_f16_scalar(float value);
float f16_to_f32_scalar(std::uint16_t half);
std::int8_t quantize_one_i8(float x, float c);

}  // namespace zorv::embedder::retrieval::kernels
