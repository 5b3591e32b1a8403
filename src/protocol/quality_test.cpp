/*
 * Checks the quality table row by row, then the reading of a level from JSON.
 */
#include "protocol/quality.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zorv::protocol {
namespace {

// The rows for 0 and 9 lie outside the named levels and must match level 4 in every column.
TEST(Quality, TableRows) {
  struct Row {
    QualityLevel q;
    std::string_view name;
    std::size_t dims;
    VectorPrecision precision;
    std::size_t bytes;
  } rows[] = {
      {1, "Fast", 384, VectorPrecision::Int8, 1},    {2, "Balanced", 384, VectorPrecision::Fp16, 2},
      {3, "Quality", 768, VectorPrecision::Int8, 1}, {4, "Best", 768, VectorPrecision::Fp16, 2},
      {0, "Best", 768, VectorPrecision::Fp16, 2},    {9, "Best", 768, VectorPrecision::Fp16, 2},
  };
  for (const auto& r : rows) {
    // Converted to int because a QualityLevel is an 8-bit type that streams as a character.
    SCOPED_TRACE(int(r.q));
    EXPECT_EQ(quality_name(r.q), r.name);
    EXPECT_EQ(quality_dimensions(r.q), r.dims);
    EXPECT_EQ(quality_precision(r.q), r.precision);
    EXPECT_EQ(bytes_per_value(r.q), r.bytes);
  }
}

TEST(Quality, AcceptRequestedLevel) {
  using nlohmann::json;
  // 260 & 0xFF is 4 and 256 & 0xFF is 0, which reads as 1, whereas 5 is capped at 4. 3.0 gives 1
  // although it is whole, because JSON holds it as a float.
  struct Case {
    json value;
    QualityLevel expected;
  } cases[] = {
      {json(2), 2},   {json(0), 1},       {json(4), 4},          {json(5), 4},
      {json(260), 4}, {json(256), 1},     {json(3.5), 1},        {json(-1), 1},
      {json("3"), 1}, {json(nullptr), 1}, {json::array({2}), 1}, {json(3.0), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(accept_quality(&c.value), c.expected);
  }
  // A null pointer means no value was passed at all; the json(nullptr) row above is a value that
  // is present and null.
  EXPECT_EQ(accept_quality(nullptr), 1);
}

}  // namespace
}  // namespace zorv::protocol
