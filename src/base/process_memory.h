#pragma once
// Resident memory of this process, and giving freed memory back to the system.

#include <cstdint>

namespace zorv::process {

// Resident set size in bytes from /proc/self/statm (resident pages times the page size);
// 0 when it cannot be read.
std::uint64_t resident_memory();

// Returns the allocator's free memory to the system (malloc_trim). It walks every arena, which
// takes milliseconds on a large heap: call it off the event loops.
void release_free_memory();

}  // namespace zorv::process
