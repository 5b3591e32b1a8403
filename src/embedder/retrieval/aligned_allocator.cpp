#include "embedder/retrieval/aligned_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zorv::embedder::retrieval {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  if (size < bytes) throw std::bad_alloc();
  // Maps one huge page more than needed, then unmaps the unaligned head and the rest of the tail.
  void* raw =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::size_t tail = start + size + kHugePage - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* p = reinterpret_cast<void*>(aligned);
  // Advice only: without transparent huge pages the buffer works the same with small pages.
  ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void free_large_buffer(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, mapped_size(bytes));
}

void fault_in(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes) / page * page;
  // Writes nothing: the kernel maps zeroed (or already present) pages as a write fault would.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace zorv::embedder::retrieval
