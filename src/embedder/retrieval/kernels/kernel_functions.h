#pragma once
// Internal to zorv_retrieval: the kernels of every instruction set, one group per source file.
// Files compiled with wider instruction sets are only called through the dispatch table, after
// the processor was found to support them.

#include <cstddef>
#include <cstdint>

namespace zorv::embedder::retrieval::kernels {

#define ZORV_DECLARE_DOT_I8(isa)                                                              \
  std::int32_t dot_i8_##isa(const std::int8_t* a, const std::int8_t* b, std::size_t n);       \
  void dot_i8_rows_##isa(const std::int8_t* query, const std::int8_t* rows, std::size_t dims, \
                         std::size_t count, std::int32_t* out);

#define ZORV_DECLARE_DOT_F16(isa)                                                              \
  void dot_f16_blocks_##isa(const float* query, const std::uint16_t* blocks, std::size_t dims, \
                            std::size_t block_count, float* out);

#define ZORV_DECLARE_CONVERT(isa)                                                    \
  void f32_to_f16_##isa(const float* in, std::uint16_t* out, std::size_t n);         \
  void f16_to_f32_##isa(const std::uint16_t* in, float* out, std::size_t n);         \
  float max_abs_##isa(const float* in, std::size_t n);                               \
  void quantize_i8_##isa(const float* in, std::size_t n, float c, std::int8_t* out); \
  void dequantize_i8_##isa(const std::int8_t* in, std::size_t n, float d, float* out);

ZORV_DECLARE_DOT_I8(scalar)
ZORV_DECLARE_DOT_I8(avx2)
ZORV_DECLARE_DOT_I8(avx512)
ZORV_DECLARE_DOT_I8(avx512_vnni)

ZORV_DECLARE_DOT_F16(scalar)
ZORV_DECLARE_DOT_F16(avx2)
ZORV_DECLARE_DOT_F16(avx512)

ZORV_DECLARE_CONVERT(scalar)
ZORV_DECLARE_CONVERT(avx2)
ZORV_DECLARE_CONVERT(avx512)

#undef ZORV_DECLARE_DOT_I8
#undef ZORV_DECLARE_DOT_F16
#undef ZORV_DECLARE_CONVERT

}  // namespace zorv::embedder::retrieval::kernels
