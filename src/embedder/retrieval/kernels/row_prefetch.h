#pragma once
// Internal to zorv_retrieval: how the int8 row kernels ask for the rows ahead of the one they
// score. In an anonymous namespace because each kernel file is compiled for its own instruction
// set: every file keeps its own copy, and the linker never picks one file's copy for another.

#include <cstddef>
#include <cstdint>

#include "embedder/retrieval/kernels/simd_intrinsics.h"

namespace zorv::embedder::retrieval::kernels {

namespace {

// How far ahead of the row being scored a row kernel asks for its bytes, non-temporally. With the
// hardware prefetcher alone, a one-thread scan of an index larger than the last-level cache ran
// 1.15 (AVX-512 VNNI machine) to 1.3 (AVX2 machine) times as long as a plain streaming read of the
// same bytes; asking some 4 KB ahead (about ten rows of 384 bytes) brings it to about 1.05-1.1.
// Nearer is too late, and much farther evicts lines before they are used. The non-temporal hint
// keeps the scanned codes, each read once per query, from evicting the caches' other contents.
// Indexes that fit in the last-level cache lose a little (the requests cost instructions there).
constexpr std::size_t kRowPrefetchBytes = 4096;

// Asks for the `dims` bytes that start kRowPrefetchBytes past `row`, every cache line of them:
// leaving out every other line made the AVX2 scan two and a half times slower (the hardware
// prefetcher then stops following it). Prefetches never fault, so asking past the last row is
// harmless.
inline void prefetch_row_ahead(const std::int8_t* row, std::size_t dims) {
  for (std::size_t i = 0; i < dims; i += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(row) + kRowPrefetchBytes + i, _MM_HINT_NTA);
  }
}

}  // namespace

}  // namespace zorv::embedder::retrieval::kernels
