/*
 * Reads the process's resident size from Linux's /proc and asks glibc to return free heap memory.
 */
#include "base/process_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace zorv::process {

std::uint64_t resident_memory() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // The fields count pages; the first is read only to reach the second.
  if (!(statm >> size >> resident)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

void release_free_memory() {
  malloc_trim(0);
}

}  // namespace zorv::process
