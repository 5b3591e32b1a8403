/*
 * Keeps the vectors of one index in flat buffers, encoded either as int8 rows with a separate
 * scale list or as interleaved binary16 blocks. Positions are dense from 0 to size() - 1, and
 * removal fills the gap with the last vector, so positions are not stable. Appending grows the
 * buffers first and then writes through the same layout as assigning. In the Fp16 form blocks_
 * holds whole blocks, with unused lanes kept at zero, and the append and pop paths rely on that to
 * know when a block begins or ends.
 */
#include "embedder/retrieval/vector_store.h"

#include <algorithm>

#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/vector_encoding.h"

namespace zorv::embedder::retrieval {

using kernels::kF16BlockDocs;

VectorStore::VectorStore(std::size_t dimensions, protocol::VectorPrecision precision)
    : dimensions_(dimensions), precision_(precision) {}

std::size_t VectorStore::block_count() const {
  // Rounds up, so 17 vectors need (17 + 15) / 16 = 2 blocks.
  return (size_ + kF16BlockDocs - 1) / kF16BlockDocs;
}

// Maps a position and component to one half. With 3 dimensions, position 18 is lane 2 of block 1,
// so its component 2 sits at (1 * 3 + 2) * 16 + 2 = 82. The pointer is valid until blocks_ is next
// reallocated.
std::uint16_t* VectorStore::lane(std::size_t position, std::size_t component) {
  const std::size_t block = position / kF16BlockDocs;
  return &blocks_[(block * dimensions_ + component) * kF16BlockDocs + position % kF16BlockDocs];
}

void VectorStore::reserve(std::size_t n) {
  if (precision_ == protocol::VectorPrecision::Int8) {
    codes_.reserve(n * dimensions_);
    scales_.reserve(n);
    return;
  }
  // Rounds up to whole blocks, because append adds a full block at a time: room for 17 vectors
  // means 32 lanes per component.
  blocks_.reserve((n + kF16BlockDocs - 1) / kF16BlockDocs * kF16BlockDocs * dimensions_);
}

std::span<std::byte> VectorStore::spare_capacity() {
  if (precision_ == protocol::VectorPrecision::Int8) {
    auto* data = reinterpret_cast<std::byte*>(codes_.data());
    // Codes are one byte each, so element counts serve as byte counts. The room in scales_ is not
    // part of the span.
    return {data + codes_.size(), codes_.capacity() - codes_.size()};
  }
  auto* data = reinterpret_cast<std::byte*>(blocks_.data());
  const std::size_t used = blocks_.size() * sizeof(std::uint16_t);
  return {data + used, blocks_.capacity() * sizeof(std::uint16_t) - used};
}

void VectorStore::append(const QuantizedVector& v) {
  if (precision_ == protocol::VectorPrecision::Int8) {
    codes_.insert(codes_.end(), v.codes().begin(), v.codes().end());
    scales_.push_back(v.scale());
    ++size_;
    return;
  }
  // A size that is a multiple of 16 means the last block is full or none exists yet. The new block
  // is zeroed so that its unused lanes start out as the layout requires.
  if (size_ % kF16BlockDocs == 0) blocks_.resize(blocks_.size() + dimensions_ * kF16BlockDocs, 0);
  ++size_;
  assign(size_ - 1, v);
}

void VectorStore::assign(std::size_t position, const QuantizedVector& v) {
  if (precision_ == protocol::VectorPrecision::Int8) {
    std::copy(v.codes().begin(), v.codes().end(), codes_.begin() + position * dimensions_);
    scales_[position] = v.scale();
    return;
  }
  const auto halves = v.halves();
  // The components of one vector lie 16 halves apart, so they are written one by one instead of in
  // one copy.
  for (std::size_t j = 0; j < dimensions_; ++j) *lane(position, j) = halves[j];
}

void VectorStore::append_f32(std::span<const float> values, std::vector<std::uint16_t>& halves) {
  if (precision_ == protocol::VectorPrecision::Int8) {
    codes_.resize(codes_.size() + dimensions_);
    // A placeholder that keeps scales_ as long as the store; assign_f32 overwrites it below.
    scales_.push_back(0.0f);
  } else if (size_ % kF16BlockDocs == 0) {
    blocks_.resize(blocks_.size() + dimensions_ * kF16BlockDocs, 0);
  }
  ++size_;
  assign_f32(size_ - 1, values, halves);
}

void VectorStore::assign_f32(std::size_t position, std::span<const float> values,
                             std::vector<std::uint16_t>& halves) {
  if (precision_ == protocol::VectorPrecision::Int8) {
    const float scale = int8_scale(values);
    // Encodes straight into the row, so no temporary code vector is needed.
    int8_quantize(values, scale, {codes_.data() + position * dimensions_, dimensions_});
    scales_[position] = scale;
    return;
  }
  halves.resize(dimensions_);
  f32_to_f16(values, halves);
  for (std::size_t j = 0; j < dimensions_; ++j) *lane(position, j) = halves[j];
}

// REQUIRES: the store is not empty and position < size(). When position is already the last one,
// nothing is copied and the vector is just dropped.
void VectorStore::move_last_to(std::size_t position) {
  const std::size_t last = size_ - 1;
  if (position != last) {
    if (precision_ == protocol::VectorPrecision::Int8) {
      std::copy_n(codes_.begin() + last * dimensions_, dimensions_,
                  codes_.begin() + position * dimensions_);
      scales_[position] = scales_[last];
    } else {
      for (std::size_t j = 0; j < dimensions_; ++j) *lane(position, j) = *lane(last, j);
    }
  }
  pop_back();
}

// REQUIRES: the store is not empty, otherwise size_ - 1 wraps around.
void VectorStore::pop_back() {
  const std::size_t last = size_ - 1;
  if (precision_ == protocol::VectorPrecision::Int8) {
    codes_.resize(last * dimensions_);
    scales_.pop_back();
  } else {
    // Clears the freed lane while its block still exists, so lanes past the end stay zero.
    for (std::size_t j = 0; j < dimensions_; ++j) *lane(last, j) = 0;
    // Here the dropped vector was the first in its block, so the block is now empty. Going from 17
    // vectors to 16 removes the second block.
    if (last % kF16BlockDocs == 0) blocks_.resize(blocks_.size() - dimensions_ * kF16BlockDocs);
  }
  size_ = last;
}

void VectorStore::clear() {
  // Swapping with an empty temporary frees the memory, whereas vector::clear would keep the
  // capacity.
  decltype(codes_)().swap(codes_);
  decltype(scales_)().swap(scales_);
  decltype(blocks_)().swap(blocks_);
  size_ = 0;
}

// Returns an owned copy, gathered back into component order for Fp16, so later changes to the
// store do not affect it.
QuantizedVector VectorStore::at(std::size_t position) const {
  if (precision_ == protocol::VectorPrecision::Int8) {
    const auto first = codes_.begin() + static_cast<std::ptrdiff_t>(position * dimensions_);
    return QuantizedVector::from_int8(
        std::vector<std::int8_t>(first, first + static_cast<std::ptrdiff_t>(dimensions_)),
        scales_[position]);
  }
  std::vector<std::uint16_t> halves(dimensions_);
  const std::size_t block = position / kF16BlockDocs;
  const std::size_t offset = position % kF16BlockDocs;
  for (std::size_t j = 0; j < dimensions_; ++j) {
    halves[j] = blocks_[(block * dimensions_ + j) * kF16BlockDocs + offset];
  }
  return QuantizedVector::from_f16(std::move(halves));
}

}  // namespace zorv::embedder::retrieval
