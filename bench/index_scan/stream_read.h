#pragma once
// The memory limit of a scan: a plain sum over a buffer, reading every byte once in order.

#include <cstddef>
#include <cstdint>

namespace zorv::bench {

// Sum of the buffer's 64-bit words (`bytes` is a multiple of 64; `data` is 64-byte aligned).
// Uses AVX2 loads when the processor has them, so that in-cache sizes measure the caches rather
// than the adder.
std::uint64_t stream_sum(const std::uint64_t* data, std::size_t bytes);

}  // namespace zorv::bench
