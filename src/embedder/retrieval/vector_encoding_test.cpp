/*
 * Checks the stored byte strings against hand-worked values, then the in-memory quantized form
 * against those bytes, and last the run-time SIMD levels against the scalar one. Where the exact
 * float matters the tests compare bit patterns, because == takes 0.0 and -0.0 as equal and NaN as
 * unequal to itself. The small vectors are chosen so that a component lands exactly on a half or
 * outside the range of the target form.
 */
#include "embedder/retrieval/vector_encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "embedder/retrieval/kernels/simd_level.h"
#include "embedder/retrieval/quantized_vector.h"

namespace zorv::embedder::retrieval {
namespace {

using kernels::ScopedSimdLevel;
using kernels::SimdLevel;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads the header of an Int8 string, which must hold at least 4 bytes. memcpy avoids reading a
// float through a byte pointer.
float scale_of(const std::vector<std::uint8_t>& bytes) {
  float scale = 0.0f;
  std::memcpy(&scale, bytes.data(), 4);
  return scale;
}

// Skips the 4-byte scale and turns each unsigned byte into its signed code, so 0x81 becomes -127.
std::vector<std::int8_t> codes_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin() + 4, bytes.end()};
}

std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

TEST(Int8Encoding, EmptyVectorIsJustTheMinimumScale) {
  const auto bytes = vector_to_bytes(protocol::VectorPrecision::Int8, {});
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bits(scale_of(bytes)), 0x2EDBE6FFu);
  EXPECT_TRUE(bytes_to_vector(protocol::VectorPrecision::Int8, bytes).empty());
}

// With scale 0.5 the factor is 127 / 0.5 = 254, so -0.25 gives -63.5. That exact half must go to
// -64, away from zero.
TEST(Int8Encoding, ScaleIsTheLargestMagnitudeAndHalvesRoundAway) {
  const std::vector<float> v = {0.5f, -0.25f, 0.0f};
  const auto bytes = vector_to_bytes(protocol::VectorPrecision::Int8, v);
  EXPECT_EQ(scale_of(bytes), 0.5f);
  EXPECT_EQ(codes_of(bytes), (std::vector<std::int8_t>{127, -64, 0}));
}

// Zeros leave the largest magnitude at 0, so the minimum scale steps in and keeps 127 / scale
// finite. The codes are then plain zeros.
TEST(Int8Encoding, AllZerosKeepTheMinimumScale) {
  const std::vector<float> v(5, 0.0f);
  const auto bytes = vector_to_bytes(protocol::VectorPrecision::Int8, v);
  EXPECT_EQ(bits(scale_of(bytes)), 0x2EDBE6FFu);
  EXPECT_EQ(codes_of(bytes), std::vector<std::int8_t>(5, 0));
  for (float x : bytes_to_vector(protocol::VectorPrecision::Int8, bytes)) EXPECT_EQ(x, 0.0f);
}

// The scale comes from 2.0, giving a factor of 63.5, so -1.0 is again an exact half and becomes
// -64.
TEST(Int8Encoding, NaNGivesCodeZeroAndDoesNotMoveTheScale) {
  const auto bytes =
      vector_to_bytes(protocol::VectorPrecision::Int8, std::vector<float>{kNaN, 2.0f, -1.0f});
  EXPECT_EQ(scale_of(bytes), 2.0f);
  EXPECT_EQ(codes_of(bytes), (std::vector<std::int8_t>{0, 127, -64}));
}

// An infinite scale makes the factor 127 / inf = 0. Finite components then give 0, and -inf * 0 is
// NaN, which is also coded 0.
TEST(Int8Encoding, InfinityMakesEveryCodeZero) {
  const auto bytes =
      vector_to_bytes(protocol::VectorPrecision::Int8, std::vector<float>{1.0f, -kInf, 3.0f});
  EXPECT_EQ(scale_of(bytes), kInf);
  EXPECT_EQ(codes_of(bytes), (std::vector<std::int8_t>{0, 0, 0}));
}

// The largest component has code 127 but need not decode to itself, since s / 127 is rounded
// before it is multiplied back. The expected value therefore follows the same two steps.
TEST(Int8Encoding, ScaleComponentDecodesThroughScaleOver127) {
  const float s = 0.3f;
  const auto back =
      bytes_to_vector(protocol::VectorPrecision::Int8,
                      vector_to_bytes(protocol::VectorPrecision::Int8, std::vector<float>{s, -s}));
  ASSERT_EQ(back.size(), 2u);
  const float d = s / 127.0f;
  EXPECT_EQ(bits(back[0]), bits(127.0f * d));
  EXPECT_EQ(bits(back[1]), bits(-127.0f * d));
}

TEST(Int8Decoding, ShortStringsGiveTheEmptyVector) {
  // The loop includes 4, where the scale is complete but no code follows it.
  for (std::size_t n = 0; n <= 4; ++n) {
    const std::vector<std::uint8_t> bytes(n, 0x40);
    EXPECT_TRUE(bytes_to_vector(protocol::VectorPrecision::Int8, bytes).empty()) << n;
  }
}

TEST(Int8Decoding, CodesTimesScaleOver127) {
  std::vector<std::uint8_t> bytes(4);
  const float scale = 2.0f;
  std::memcpy(bytes.data(), &scale, 4);
  bytes.push_back(0x81);  // -127
  bytes.push_back(0x7F);  // 127
  bytes.push_back(0x80);  // -128 decodes as written although the encoder never writes it
  const auto v = bytes_to_vector(protocol::VectorPrecision::Int8, bytes);
  const float d = 2.0f / 127.0f;
  EXPECT_EQ(v, (std::vector<float>{-127.0f * d, 127.0f * d, -128.0f * d}));
}

// 1.0 is 0x3C00 and -2.0 is 0xC000, each stored low byte first. 70000 lies above the largest
// finite half, 65504, and becomes infinity (0x7C00), while 1e-10 is too small even for a subnormal
// and becomes 0.
TEST(Fp16Encoding, LayoutIsLittleEndianHalves) {
  const auto bytes = vector_to_bytes(protocol::VectorPrecision::Fp16,
                                     std::vector<float>{1.0f, -2.0f, 70000.0f, 1e-10f});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x7C, 0x00, 0x00}));
  EXPECT_TRUE(vector_to_bytes(protocol::VectorPrecision::Fp16, {}).empty());
}

// Five bytes hold two halves, 0x3C00 and 0x8001, and one byte left over. A single byte holds no
// component at all.
TEST(Fp16Decoding, OddTrailingByteIsIgnored) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x3C, 0x01, 0x80, 0x7F};
  EXPECT_EQ(bytes_to_vector(protocol::VectorPrecision::Fp16, bytes).size(), 2u);
  const auto v = bytes_to_vector(protocol::VectorPrecision::Fp16, bytes);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(bits(v[1]), bits(-std::ldexp(1.0f, -24)));  // negative smallest subnormal
  EXPECT_TRUE(
      bytes_to_vector(protocol::VectorPrecision::Fp16, std::vector<std::uint8_t>{0x01}).empty());
}

TEST(Decoding, StringViewOverloadReadsTheSameBytes) {
  const std::vector<float> v = {0.25f, -1.5f, 3.0f};
  for (auto precision : {protocol::VectorPrecision::Int8, protocol::VectorPrecision::Fp16}) {
    const auto bytes = vector_to_bytes(precision, v);
    // The string is built from a range, not a C string, because the encoded bytes may contain
    // zeros.
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes_to_vector(precision, text), bytes_to_vector(precision, bytes));
  }
}

TEST(QuantizedVectorForm, MatchesTheStoredBytes) {
  const std::vector<float> v = {0.5f, -0.25f, 0.0f, 1e-3f};
  for (auto precision : {protocol::VectorPrecision::Int8, protocol::VectorPrecision::Fp16}) {
    const auto q = QuantizedVector::from_f32(v, precision);
    EXPECT_EQ(q.precision(), precision);
    EXPECT_EQ(q.size(), v.size());
    EXPECT_EQ(q.to_bytes(), vector_to_bytes(precision, v));
    // Decodes the object's own bytes, so to_f32 has to agree with the byte decoder as well as
    // to_bytes with the encoder.
    EXPECT_EQ(q.to_f32(), bytes_to_vector(precision, q.to_bytes()));
  }
  // The bool overload selects Fp16 when given true.
  EXPECT_EQ(QuantizedVector::from_f32(v, true),
            QuantizedVector::from_f32(v, protocol::VectorPrecision::Fp16));
}

// The int8 codes are {127, -64, 32} and {64, 64, -127}, so the integer sum is 8128 - 4096 - 4064 =
// -32. The scales 0.5 and 2.0 multiply to 1, and the score is -32 / 16129, although the float dot
// product is 0. The test pins this rounding error instead of allowing a tolerance.
TEST(QuantizedVectorForm, ScoresFollowTheDefinedArithmetic) {
  const std::vector<float> a = {0.5f, -0.25f, 0.125f};
  const std::vector<float> b = {1.0f, 1.0f, -2.0f};
  const auto qa = QuantizedVector::from_f32(a, protocol::VectorPrecision::Int8);
  const auto qb = QuantizedVector::from_f32(b, protocol::VectorPrecision::Int8);
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < 3; ++i) sum += qa.codes()[i] * qb.codes()[i];
  // 16129 is 127 * 127, one division by 127 for each vector. The scales are combined first, as
  // another order of operations could round differently.
  EXPECT_EQ(bits(quantized_dot(qa, qb)),
            bits(static_cast<float>(sum) * ((qa.scale() * qb.scale()) / 16129.0f)));

  const auto ha = QuantizedVector::from_f32(a, protocol::VectorPrecision::Fp16);
  const auto hb = QuantizedVector::from_f32(b, protocol::VectorPrecision::Fp16);
  // These components are exact in binary16, so the plain float literals can stand for the decoded
  // values. The sum starts at -0.0, which leaves the sign of a first term of -0.0 unchanged.
  EXPECT_EQ(quantized_dot(ha, hb), -0.0f + 0.5f * 1.0f + -0.25f * 1.0f + 0.125f * -2.0f);
  // Mixed forms: both expanded, float dot product.
  const auto ea = qa.to_f32();
  const auto eb = hb.to_f32();
  // The additions run from left to right, since float addition is not associative and the bits
  // must match.
  EXPECT_EQ(bits(quantized_dot(qa, hb)),
            bits(-0.0f + ea[0] * eb[0] + ea[1] * eb[1] + ea[2] * eb[2]));
}

TEST(EncodingLevels, EveryLevelEncodesAndDecodesLikeScalar) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 0.2f);
  std::uniform_int_distribution<std::uint32_t> raw;
  // Lengths just below, at and above multiples of 8, 16, 32 and 64 exercise both full vector steps
  // and the leftover tail.
  const std::size_t dims[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 383, 384, 768};
  for (int round = 0; round < 10; ++round) {
    for (std::size_t n : dims) {
      std::vector<float> v(n);
      for (auto& x : v) x = dist(rng);
      // Rounds 1, 4 and 7 plant a random bit pattern, which may be an infinity, a NaN or a
      // subnormal. Rounds 2, 5 and 8 plant a quiet NaN, and the others keep normal values.
      if (round % 3 == 1) v[raw(rng) % n] = std::bit_cast<float>(raw(rng));  // any bit pattern
      if (round % 3 == 2) v[raw(rng) % n] = kNaN;
      std::vector<std::uint8_t> want[2];
      std::vector<float> back_want[2];
      {
        // The inner block confines the scalar guard to computing the reference results.
        ScopedSimdLevel scalar(SimdLevel::Scalar);
        for (int p = 0; p < 2; ++p) {
          const auto precision =
              p == 0 ? protocol::VectorPrecision::Int8 : protocol::VectorPrecision::Fp16;
          want[p] = vector_to_bytes(precision, v);
          back_want[p] = bytes_to_vector(precision, want[p]);
        }
      }
      for (SimdLevel level : kernels::supported_simd_levels()) {
        ScopedSimdLevel guard(level);
        for (int p = 0; p < 2; ++p) {
          const auto precision =
              p == 0 ? protocol::VectorPrecision::Int8 : protocol::VectorPrecision::Fp16;
          ASSERT_EQ(vector_to_bytes(precision, v), want[p]) << simd_level_name(level) << " n " << n;
          // Decodes the scalar bytes, so the decoder is compared on the same input at each level.
          const auto back = bytes_to_vector(precision, want[p]);
          ASSERT_EQ(back.size(), back_want[p].size());
          // Compared as bits because an Fp16 string can carry a NaN, which == would report as a
          // mismatch.
          for (std::size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(bits(back[i]), bits(back_want[p][i]));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorv::embedder::retrieval
