/*
 * Checks the int8 quantiser directly, then whole entries by parsing them back as JSON and
 * comparing them with the floats that went in. Further cases fix which quality levels choose int8
 * and how the JSON writer prints non-finite numbers and escapes strings.
 */
#include "embedderd/embedding_answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json/writer.h"

namespace zorv::embedderd {
namespace {

TEST(QuantizeInt8, ScaleIsLargestMagnitudeAndCodesRound) {
  // With scale 1 each code is the value times 127, rounded half away from zero: 0.5 gives 63.5 and
  // so 64, 0.25 gives 31.75 and so 32, and -0.004 gives -0.508 and so -1.
  const std::vector<float> values = {0.5F, -1.0F, 0.25F, 0.0F, 0.999F, -0.004F};
  std::vector<std::int8_t> codes(values.size());
  float scale = quantize_int8(values, codes);
  EXPECT_EQ(scale, 1.0F);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{64, -127, 32, 0, 127, -1}));
}

TEST(QuantizeInt8, ZeroVectorHasZeroScale) {
  const std::vector<float> values(8, 0.0F);
  // The 5s show that old codes are overwritten.
  std::vector<std::int8_t> codes(values.size(), 5);
  EXPECT_EQ(quantize_int8(values, codes), 0.0F);
  EXPECT_EQ(codes, std::vector<std::int8_t>(8, 0));
}

TEST(EmbeddingEntry, Int8EntryDecodesCloseToTheInput) {
  std::vector<float> values(384);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = std::sin(static_cast<float>(i)) * 0.1F;
  }
  std::string out;
  append_embedding_entry(out, values, WirePrecision::Int8);
  auto entry = nlohmann::json::parse(out);
  ASSERT_EQ(entry["precision"], "int8");
  auto scale = entry["scale"].get<float>();
  float max_abs = 0;
  for (float x : values) max_abs = std::max(max_abs, std::fabs(x));
  // Exact equality is fair because the scale is printed in shortest round-trip form.
  EXPECT_EQ(scale, max_abs);
  ASSERT_EQ(entry["values"].size(), values.size());
  const float step = scale / 127.0F;
  int largest = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = entry["values"][i];
    ASSERT_TRUE(v.is_number_integer());
    int code = v.get<int>();
    ASSERT_GE(code, -127);
    ASSERT_LE(code, 127);
    largest = std::max(largest, std::abs(code));
    // Rounding to the nearest code is off by at most half a step; 1e-7 allows for float error.
    EXPECT_NEAR(static_cast<float>(code) * step, values[i], step * 0.5F + 1e-7F);
  }
  EXPECT_EQ(largest, 127);
}

TEST(EmbeddingEntry, FloatEntryRoundTripsExactly) {
  // -0.0F has non-zero bits and goes through to_chars, while 0.0F is written directly as 0; the
  // comparison below treats the two zeros as equal.
  const std::vector<float> values = {0.1F, -0.0F, 1.0F / 3.0F, 1e-30F, -0.75F, 0.0F};
  std::string out;
  append_embedding_entry(out, values, WirePrecision::Fp32);
  auto entry = nlohmann::json::parse(out);
  EXPECT_EQ(entry["precision"], "fp32");
  EXPECT_FALSE(entry.contains("scale"));
  ASSERT_EQ(entry["values"].size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(static_cast<float>(entry["values"][i].get<double>()), values[i]);
  }
  EXPECT_NE(out.find("[0.1,"), std::string::npos) << "shortest form expected: " << out;
}

TEST(EmbeddingEntry, PrecisionFollowsQualityLevel) {
  EXPECT_EQ(wire_precision(1), WirePrecision::Int8);
  EXPECT_EQ(wire_precision(3), WirePrecision::Int8);
  for (protocol::QualityLevel q : {0, 2, 4, 9, 255}) {
    EXPECT_EQ(wire_precision(q), WirePrecision::Fp32) << int{q};
  }
}

TEST(JsonWriter, NumbersAndStrings) {
  std::string out;
  json::append_float(out, std::numeric_limits<float>::quiet_NaN());
  out += ' ';
  json::append_float(out, std::numeric_limits<float>::infinity());
  out += ' ';
  json::append_float(out, 0.1F);
  out += ' ';
  json::append_int(out, -42);
  out += ' ';
  json::append_string(out, "a\"b\\c\nd\x01\xc3\xa9");
  EXPECT_EQ(out, "null null 0.1 -42 \"a\\\"b\\\\c\\nd\\u0001\xc3\xa9\"");
}

}  // namespace
}  // namespace zorv::embedderd
