#include "embedder/retrieval/aligned_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zorv::embedder::retrieval {
namespace {

bool aligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(AlignedAllocator, SmallAndLargeBuffersAreAlignedAndKeepTheirContents) {
  // Grows from a small buffer across the large-buffer size and past it, then shrinks back, so
  // contents move between both kinds of buffer in both directions.
  std::vector<std::int8_t, AlignedAllocator<std::int8_t>> codes;
  const std::size_t large = kLargeBufferBytes + 12345;
  for (std::size_t i = 0; i < large; ++i) {
    codes.push_back(static_cast<std::int8_t>(i * 7));
    if (i == 100 || i + 1 == large) {
      EXPECT_TRUE(aligned(codes.data(), 64)) << i;
    }
  }
  for (std::size_t i = 0; i < large; i += 4099) {
    ASSERT_EQ(codes[i], static_cast<std::int8_t>(i * 7)) << i;
  }
  codes.resize(100);
  codes.shrink_to_fit();
  EXPECT_TRUE(aligned(codes.data(), 64));
  EXPECT_EQ(codes[99], static_cast<std::int8_t>(99 * 7));
}

TEST(AlignedAllocator, LargeBuffersOfWiderElementsStartZeroedAndAligned) {
  for (const std::size_t n :
       {kLargeBufferBytes / 2, kLargeBufferBytes / 2 + 1, std::size_t{5} << 20}) {
    std::vector<std::uint16_t, AlignedAllocator<std::uint16_t>> blocks(n);
    EXPECT_TRUE(aligned(blocks.data(), 64)) << n;
    EXPECT_EQ(blocks.front(), 0u);
    EXPECT_EQ(blocks.back(), 0u);
    blocks.back() = 0xFFFF;
    EXPECT_EQ(blocks.back(), 0xFFFFu);
  }
}

TEST(AlignedAllocator, FaultingInKeepsContents) {
  std::vector<std::int8_t, AlignedAllocator<std::int8_t>> codes;
  codes.reserve(kLargeBufferBytes + 5000);
  codes.resize(10000, 7);
  // Unaligned ends and an empty range are fine; nothing is written.
  fault_in(codes.data() + 3, codes.capacity() - 3);
  fault_in(codes.data(), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 7), 10000);
  codes.resize(codes.capacity());
  EXPECT_EQ(codes.back(), 0);
  EXPECT_EQ(codes[10000], 0);
}

}  // namespace
}  // namespace zorv::embedder::retrieval
