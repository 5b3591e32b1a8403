#pragma once
// Resident memory of this process.

#include <cstdint>

namespace zorv::embedder {

// Resident set size in bytes from /proc/self/statm (resident pages times the page size);
// 0 when it cannot be read.
std::uint64_t get_process_memory();

}  // namespace zorv::embedder
