#pragma once
// Internal to zorv_retrieval: a std::allocator replacement that aligns buffers to cache lines, so
// that the kernels' 64-byte loads of vectors that start at multiples of 64 never split a line.
//
// Buffers of kLargeBufferBytes and more (the vectors of a large index) are mapped on their own,
// aligned to 2 MiB and marked for transparent huge pages where the system offers them: their
// first touch then costs one fault per 2 MiB instead of one per 4 KiB page (most of the time of
// filling a large index at start-up), and scans miss the TLB less.

#include <cstddef>
#include <new>

namespace zorv::embedder::retrieval {

inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// A mapping of at least `bytes` (>= kLargeBufferBytes) aligned to 2 MiB; throws std::bad_alloc
// when the system has no room, as operator new does.
void* allocate_large_buffer(std::size_t bytes);
// Releases a buffer of allocate_large_buffer(bytes) to the system at once.
void free_large_buffer(void* p, std::size_t bytes) noexcept;
// Has the system back the whole pages inside [p, p + bytes) with memory now, as a first write
// would, without changing what they hold (so another thread may write there meanwhile). Advice
// only: where the system cannot, nothing happens and first writes fault the pages in as usual.
void fault_in(void* p, std::size_t bytes) noexcept;

template <class T, std::size_t kAlignment = 64>
struct AlignedAllocator {
  using value_type = T;

  template <class U>
  struct rebind {
    using other = AlignedAllocator<U, kAlignment>;
  };

  AlignedAllocator() = default;
  template <class U>
  explicit AlignedAllocator(const AlignedAllocator<U, kAlignment>&) {}

  T* allocate(std::size_t n) {
    if (large(n)) return static_cast<T*>(allocate_large_buffer(n * sizeof(T)));
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kAlignment}));
  }
  void deallocate(T* p, std::size_t n) {
    if (large(n)) return free_large_buffer(p, n * sizeof(T));
    ::operator delete (p, n * sizeof(T), std::align_val_t{kAlignment});
  }

  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }

 private:
  static bool large(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer every buffer stays on its checked heap.
    (void)n;
    return false;
#else
    return n >= kLargeBufferBytes / sizeof(T);
#endif
  }
};

}  // namespace zorv::embedder::retrieval
