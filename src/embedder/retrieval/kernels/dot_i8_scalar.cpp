// Reference int8 dot product: exact int32 sum in component order.

#include "embedder/retrieval/kernels/kernel_functions.h"

namespace zorv::embedder::retrieval::kernels {

// Sums the widened products of two int8 vectors one by one, and applies the same sum to each row
// of a packed matrix.
std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::int32_t{a[i]} * std::int32_t{b[i]};
  return sum;
}

void dot_i8_rows_scalar(const std::int8_t* query, const std::int8_t* rows, std::size_t dims,
                        std::size_t count, std::int32_t* out) {
  // Row r starts at r * dims; the rows are independent and a count of zero writes nothing.
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_i8_scalar(query, rows + r * dims, dims);
}

}  // namespace zorv::embedder::retrieval::kernels
