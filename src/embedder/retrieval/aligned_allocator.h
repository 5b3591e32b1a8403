#pragma once
// Internal to zorv_retrieval: a std::allocator replacement that aligns buffers to cache lines, so
// that the kernels' 64-byte loads of vectors that start at multiples of 64 never split a line.

#include <cstddef>
#include <new>

namespace zorv::embedder::retrieval {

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
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kAlignment}));
  }
  void deallocate(T* p, std::size_t n) {
    ::operator delete (p, n * sizeof(T), std::align_val_t{kAlignment});
  }

  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
};

}  // namespace zorv::embedder::retrieval
