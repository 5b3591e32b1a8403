// Every compiled kernel level against the scalar references, over dimensions around the lane
// widths and over random and edge values. Results must be bit-identical (NaN scores: both NaN).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/kernels/simd_level.h"

namespace zorv::embedder::retrieval::kernels {
namespace {

// Runs each kernel table the processor supports on the same inputs as the scalar table and
// compares the outputs. The inputs come from generators with fixed seeds, so a failure can be
// repeated, and they mix ordinary values with edge cases. Because these comparisons show agreement
// alone, separate tests hold the scalar binary16 conversions to known bit patterns. A last test
// covers switching the active level and restoring it. The lengths here lie at and beside multiples
// of the vector widths, so full chunks and tails both run.
constexpr std::size_t kDims[] = {1,  3,  7,  8,  9,   15,  16,  17,  31, 32,
                                 33, 63, 64, 65, 127, 128, 129, 384, 768};

// Comparing bits tells +0.0 from -0.0 and lets identical NaNs match; the == operator does neither.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
// When two NaNs are added, the payload that survives can depend on operand order, so scores need
// only agree on being NaN.
bool same_score(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || same_bits(a, b);
}

std::vector<std::int8_t> random_codes(std::mt19937& rng, std::size_t n) {
  // The range leaves out -128, which the int8 kernels do not accept. The distribution draws int
  // because the standard does not define it for 8-bit types.
  std::uniform_int_distribution<int> dist(-127, 127);
  std::vector<std::int8_t> codes(n);
  for (auto& c : codes) c = static_cast<std::int8_t>(dist(rng));
  return codes;
}

// Floats with special values mixed in: zeros of both signs, infinities, NaNs, float subnormals,
// binary16 boundary values and halfway cases.
std::vector<float> edge_floats() {
  const float inf = std::numeric_limits<float>::infinity();
  // 65504 is the largest finite half; 65519.99 still rounds down to it, while 65520 is the tie
  // that becomes infinity. 126.5 and 0.49999997 test rounding to int8 when the factor is 1.
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          inf,
                          -inf,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::bit_cast<float>(0x7F800001u),  // signalling NaN
                          std::bit_cast<float>(0xFFC12345u),  // NaN with payload
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(),
                          65504.0f,
                          65519.99f,
                          65520.0f,
                          70000.0f,
                          -65520.0f,
                          std::ldexp(1.0f, -24),
                          std::ldexp(1.0f, -25),
                          std::ldexp(1.0f, -26),
                          std::nextafter(std::ldexp(1.0f, -25), 1.0f),
                          std::ldexp(1.5f, -24),
                          std::ldexp(1.0f, -14),
                          std::ldexp(1.0f, -15),
                          1e-10f,
                          0.5f,
                          -0.25f,
                          2.5f,
                          1.0009765625f,
                          1.00048828125f,
                          1.000732421875f,
                          126.5f,
                          -126.5f,
                          127.49f,
                          0.49999997f,
                          -0.49999997f};
  return v;
}

// About one value in ten is an edge case, two in ten are random bit patterns and the rest are
// uniform in -2..2, despite the name of that distribution.
std::vector<float> random_floats(std::mt19937& rng, std::size_t n) {
  const std::vector<float> edges = edge_floats();
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<float> normal(-2.0f, 2.0f);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<float> v(n);
  for (auto& x : v) {
    switch (kind(rng)) {
      case 0:
        x = edges[bits(rng) % edges.size()];
        break;
      case 1:
      case 2:
        // A random pattern can be any float, including NaNs, infinities and very large or small
        // magnitudes.
        x = std::bit_cast<float>(bits(rng));
        break;
      default:
        x = normal(rng);
    }
  }
  return v;
}

// Gives each test the table under test and the scalar table. The first comes from kernels_for, so
// the tests do not change the active level of the process.
class KernelLevels : public ::testing::TestWithParam<SimdLevel> {
 protected:
  const KernelTable& simd() const { return kernels_for(GetParam()); }
  const KernelTable& ref() const { return kScalarKernels; }
};

TEST_P(KernelLevels, DotI8MatchesScalar) {
  std::mt19937 rng(7);
  for (std::size_t dims : kDims) {
    for (int round = 0; round < 20; ++round) {
      auto a = random_codes(rng, dims);
      auto b = random_codes(rng, dims);
      // Extreme codes give the largest pair sums, 2 * 127 * 127 = 32,258 in the first round and
      // -32,258 in the second, close to the int16 limits. An intermediate that saturated would
      // show here.
      if (round == 0) std::fill(a.begin(), a.end(), -127), std::fill(b.begin(), b.end(), -127);
      if (round == 1) std::fill(a.begin(), a.end(), 127), std::fill(b.begin(), b.end(), -127);
      ASSERT_EQ(simd().dot_i8(a.data(), b.data(), dims), ref().dot_i8(a.data(), b.data(), dims))
          << "dims " << dims;
    }
  }
}

TEST_P(KernelLevels, DotI8RowsMatchesScalar) {
  std::mt19937 rng(11);
  for (std::size_t dims : kDims) {
    // Several rows of each length check the row stride as well as the sums, since a wrong offset
    // would mix codes of neighbouring rows.
    const std::size_t rows = 37;
    const auto query = random_codes(rng, dims);
    const auto codes = random_codes(rng, dims * rows);
    std::vector<std::int32_t> got(rows), want(rows);
    simd().dot_i8_rows(query.data(), codes.data(), dims, rows, got.data());
    ref().dot_i8_rows(query.data(), codes.data(), dims, rows, want.data());
    ASSERT_EQ(got, want) << "dims " << dims;
  }
}

TEST_P(KernelLevels, DotF16BlocksMatchesScalar) {
  std::mt19937 rng(13);
  for (std::size_t dims : kDims) {
    // The counts reach each unrolled loop: 11 blocks split into 8 + 2 + 1 with AVX-512 and 4 + 4 +
    // 1 + 1 + 1 with AVX2.
    for (std::size_t blocks : {std::size_t{1}, std::size_t{3}, std::size_t{11}}) {
      const auto q_src = random_floats(rng, dims);
      const auto d_src = random_floats(rng, dims * blocks * kF16BlockDocs);
      std::vector<float> query(dims);
      // The query goes through binary16 and back, so it holds values a half can represent, as the
      // kernels' widened query does.
      for (std::size_t j = 0; j < dims; ++j)
        query[j] = f16_to_f32_scalar(f32_to_f16_scalar(q_src[j]));
      std::vector<std::uint16_t> halves(d_src.size());
      for (std::size_t i = 0; i < d_src.size(); ++i) halves[i] = f32_to_f16_scalar(d_src[i]);
      std::vector<float> got(blocks * kF16BlockDocs), want(blocks * kF16BlockDocs);
      simd().dot_f16_blocks(query.data(), halves.data(), dims, blocks, got.data());
      ref().dot_f16_blocks(query.data(), halves.data(), dims, blocks, want.data());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_score(got[i], want[i]))
            << "dims " << dims << " doc " << i << ": " << got[i] << " vs " << want[i];
      }
    }
  }
}

TEST_P(KernelLevels, DotF16BlocksOfOrdinaryValuesMatchBitForBit) {
  // Ordinary values exercise the rounding of every addition; no NaN is involved.
  std::mt19937 rng(17);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  // Thirteen blocks split into 8 + 2 + 2 + 1 with AVX-512 and three groups of 4 plus 1 with AVX2,
  // so grouped and single blocks are both compared.
  const std::size_t dims = 384, blocks = 13;
  std::vector<float> query(dims);
  // Two values with 11 significant bits have a product of at most 22, which a float holds exactly.
  // The rounding under test therefore comes from the additions.
  for (auto& q : query) q = f16_to_f32_scalar(f32_to_f16_scalar(dist(rng)));
  std::vector<std::uint16_t> halves(dims * blocks * kF16BlockDocs);
  for (auto& h : halves) h = f32_to_f16_scalar(dist(rng));
  std::vector<float> got(blocks * kF16BlockDocs), want(blocks * kF16BlockDocs);
  simd().dot_f16_blocks(query.data(), halves.data(), dims, blocks, got.data());
  ref().dot_f16_blocks(query.data(), halves.data(), dims, blocks, want.data());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_bits(got[i], want[i])) << i;
}

TEST_P(KernelLevels, F32ToF16MatchesScalar) {
  std::mt19937 rng(19);
  auto values = random_floats(rng, 200000);
  const auto edges = edge_floats();
  // The edge values go first so that they fall into full vector chunks and not into the scalar
  // tail, where both sides would run the same code.
  values.insert(values.begin(), edges.begin(), edges.end());
  // A sweep across the whole float range, one value in every 4099 bit patterns.
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4099)
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  std::vector<std::uint16_t> got(values.size()), want(values.size());
  simd().f32_to_f16(values.data(), got.data(), values.size());
  ref().f32_to_f16(values.data(), want.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "input bits 0x" << std::hex
                               << std::bit_cast<std::uint32_t>(values[i]);
  }
}

TEST_P(KernelLevels, F16ToF32MatchesScalarForEveryValue) {
  // The first 65536 entries cover every bit pattern. The five extra ones wrap to 0..4 and leave a
  // tail after the last full vector.
  std::vector<std::uint16_t> halves(65536 + 5);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> got(halves.size()), want(halves.size());
  simd().f16_to_f32(halves.data(), got.data(), halves.size());
  ref().f16_to_f32(halves.data(), want.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    // NaNs are compared bit for bit here too, so a kernel that quiets a signalling NaN fails.
    ASSERT_TRUE(same_bits(got[i], want[i])) << "half 0x" << std::hex << halves[i];
  }
}

TEST_P(KernelLevels, Int8QuantizationMatchesScalar) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> scale_dist(-3.0f, 3.0f);
  for (std::size_t dims : kDims) {
    for (int round = 0; round < 30; ++round) {
      std::vector<float> values = random_floats(rng, dims);
      // Even rounds use ordinary values; odd rounds keep the mixed ones, with their infinities and
      // NaNs.
      if (round % 2 == 0) {
        // Mostly ordinary vectors, some with halfway products.
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (auto& x : values) x = dist(rng);
        // The other values lie within -1..1, so this fixes the maximum at 1 and c at 127. The
        // third value, -0.5, then gives exactly -63.5, which must round away from zero to -64.
        values[0] = 1.0f;
        if (dims > 2) values[1] = 0.5f / 127.0f * 127.0f, values[2] = -63.5f / 127.0f;
      }
      const float m_got = simd().max_abs(values.data(), dims);
      ASSERT_TRUE(same_bits(m_got, ref().max_abs(values.data(), dims))) << "dims " << dims;
      // The floor keeps c finite when the maximum is zero. An infinite maximum makes c zero, and
      // infinity times zero is NaN, which must give code 0.
      const float scale = std::max(m_got, 1e-10f);
      const float c = 127.0f / scale;
      std::vector<std::int8_t> got(dims), want(dims);
      simd().quantize_i8(values.data(), dims, c, got.data());
      ref().quantize_i8(values.data(), dims, c, want.data());
      ASSERT_EQ(got, want) << "dims " << dims;
      // Also with a factor that sends products far outside the code range.
      const float big = std::ldexp(1.0f, static_cast<int>(scale_dist(rng) * 20));
      simd().quantize_i8(values.data(), dims, big, got.data());
      ref().quantize_i8(values.data(), dims, big, want.data());
      ASSERT_EQ(got, want) << "dims " << dims << " factor " << big;
      std::vector<float> back_got(dims), back_want(dims);
      // Both sides read the same codes, so a quantization difference cannot spill over. By now
      // these codes come from the second factor, so the check is for equal output, not for
      // recovery of the original values.
      simd().dequantize_i8(want.data(), dims, scale / 127.0f, back_got.data());
      ref().dequantize_i8(want.data(), dims, scale / 127.0f, back_want.data());
      for (std::size_t i = 0; i < dims; ++i) ASSERT_TRUE(same_bits(back_got[i], back_want[i]));
    }
  }
}

// Levels the processor lacks are left out, because calling their kernels would execute unsupported
// instructions. Scalar is in the list too and is compared with itself.
INSTANTIATE_TEST_SUITE_P(Supported, KernelLevels, ::testing::ValuesIn(supported_simd_levels()),
                         [](const auto& level) {
                           // Test names may hold only letters, digits and underscores, so the
                           // level names must keep to these.
                           return std::string(simd_level_name(level.param));
                         });

// Expected values are written as bit patterns, so an error in the scalar conversion cannot hide
// behind the level comparisons, which take that conversion as correct.
TEST(ScalarHalf, KnownConversions) {
  const struct {
    float in;
    std::uint16_t out;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},  // halfway to the next power: ties to even gives infinity
      {70000.0f, 0x7C00},
      {-70000.0f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {1e-10f, 0x0000},
      {-1e-10f, 0x8000},
      {std::ldexp(1.0f, -24), 0x0001},                        // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},                        // half of it: ties to even
      {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},  // just above: rounds up
      {std::ldexp(1.5f, -24), 0x0002},                        // 1.5 ulp ties to even (2)
      {std::ldexp(1.0f, -14), 0x0400},                        // smallest normal
      {1.0009765625f, 0x3C01},
      {1.00048828125f, 0x3C00},  // halfway between 0x3C00 and 0x3C01: even
      {1.00146484375f, 0x3C02},  // halfway between 0x3C01 and 0x3C02: even
      {std::bit_cast<float>(0x7FC00000u), 0x7E00},
      {std::bit_cast<float>(0x7F800001u), 0x7E00},  // signalling NaN becomes quiet
      {std::bit_cast<float>(0xFF802000u), 0xFE01},  // payload: top ten mantissa bits carried
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_f16_scalar(c.in), c.out) << c.in;
  }
}

TEST(ScalarHalf, WideningIsExact) {
  EXPECT_EQ(f16_to_f32_scalar(0x0001), std::ldexp(1.0f, -24));
  // This is the largest subnormal half, 1023 steps of 2^-24.
  EXPECT_EQ(f16_to_f32_scalar(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_EQ(f16_to_f32_scalar(0x7BFF), 65504.0f);
  // Comparing bits is needed here, because -0.0 == 0.0 would hold even if the sign were lost.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32_scalar(0x8000)), 0x80000000u);
  EXPECT_EQ(f16_to_f32_scalar(0xFC00), -std::numeric_limits<float>::infinity());
  // The payload bit moves up by 13 places and the quiet bit stays clear, so the NaN is still
  // signalling.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32_scalar(0x7C01)), 0x7F802000u);
  // Every finite half survives a round trip through float.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0) continue;  // NaNs get quieted
    // Infinities and both zeros are included and must come back unchanged as well.
    ASSERT_EQ(f32_to_f16_scalar(f16_to_f32_scalar(static_cast<std::uint16_t>(h))), h);
  }
}

TEST(SimdLevelOverride, GuardForcesAndRestores) {
  // Reading the level first also installs the detected table if nothing has used the kernels yet,
  // so there is a definite state to return to.
  const SimdLevel before = active_simd_level();
  {
    ScopedSimdLevel guard(SimdLevel::Scalar);
    EXPECT_EQ(active_simd_level(), SimdLevel::Scalar);
    // Comparing addresses shows that the active table is the constant itself and not a copy.
    EXPECT_EQ(&active_kernels(), &kScalarKernels);
  }
  // The guard ended with the inner scope, so its destructor has already put the level back.
  EXPECT_EQ(active_simd_level(), before);
  // Refusal can be seen only where the top level is not supported; elsewhere the call would
  // succeed and change the active level.
  if (detected_simd_level() != SimdLevel::Avx512Vnni) {
    EXPECT_FALSE(set_simd_level(SimdLevel::Avx512Vnni));
  }
}

}  // namespace
}  // namespace zorv::embedder::retrieval::kernels
