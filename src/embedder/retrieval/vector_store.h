#pragma once
// Internal to zorv_retrieval: the vectors of one index in contiguous memory, so that a search
// streams them in address order.
//
// Int8: all codes in one buffer, row-major (position p at p * dims), and one scale per position.
// Fp16: blocks of 16 positions, component-major inside a block (kernel_table.h); lanes past the
// last position hold zeros.
//
// Not synchronised: the index guards it with its vector-list lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "embedder/retrieval/aligned_allocator.h"
#include "embedder/retrieval/quantized_vector.h"
#include "protocol/quality.h"

namespace zorv::embedder::retrieval {

class VectorStore {
 public:
  VectorStore(std::size_t dimensions, protocol::VectorPrecision precision);

  std::size_t size() const { return size_; }
  std::size_t dimensions() const { return dimensions_; }
  protocol::VectorPrecision precision() const { return precision_; }

  // Makes room for `n` vectors in all, so that appending up to there never moves the buffers.
  void reserve(std::size_t n);
  // The buffer room past the vectors held, up to the reserved capacity (uninitialised).
  std::span<std::byte> spare_capacity();
  // REQUIRES: v has this store's precision and `dimensions()` components.
  void append(const QuantizedVector& v);
  void assign(std::size_t position, const QuantizedVector& v);
  // The same for float components, encoded as QuantizedVector::from_f32 encodes them but
  // straight into the buffers (`halves` is scratch room for binary16, resized as needed).
  // REQUIRES: values.size() == dimensions().
  void append_f32(std::span<const float> values, std::vector<std::uint16_t>& halves);
  void assign_f32(std::size_t position, std::span<const float> values,
                  std::vector<std::uint16_t>& halves);
  // Copies the last vector into `position` and drops the last one (the swap-remove step).
  void move_last_to(std::size_t position);
  void pop_back();
  // Empties the store and releases its memory.
  void clear();

  QuantizedVector at(std::size_t position) const;

  // Int8 scan access.
  const std::int8_t* codes() const { return codes_.data(); }
  const float* scales() const { return scales_.data(); }
  // Fp16 scan access: ceil(size / 16) blocks.
  const std::uint16_t* blocks() const { return blocks_.data(); }
  std::size_t block_count() const;

 private:
  std::uint16_t* lane(std::size_t position, std::size_t component);

  std::size_t dimensions_;
  protocol::VectorPrecision precision_;
  std::size_t size_ = 0;
  std::vector<std::int8_t, AlignedAllocator<std::int8_t>> codes_;
  std::vector<float> scales_;
  std::vector<std::uint16_t, AlignedAllocator<std::uint16_t>> blocks_;
};

}  // namespace zorv::embedder::retrieval
