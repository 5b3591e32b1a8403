#include "embedderd/embedding_answer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "embedderd/json_writer.h"

namespace zorv::embedderd {
namespace {

// The decimal text of every code -127..127, looked up instead of formatted.
struct CodeTexts {
  std::array<std::array<char, 4>, 255> text{};
  std::array<std::uint8_t, 255> length{};
  CodeTexts() {
    for (int v = -127; v <= 127; ++v) {
      std::string s = std::to_string(v);
      auto i = static_cast<std::size_t>(v + 127);
      std::copy(s.begin(), s.end(), text[i].begin());
      length[i] = static_cast<std::uint8_t>(s.size());
    }
  }
};

const CodeTexts& code_texts() {
  static const CodeTexts texts;
  return texts;
}

}  // namespace

WirePrecision wire_precision(embedder::QualityLevel quality) {
  return embedder::quality_precision(quality) == embedder::VectorPrecision::Int8
             ? WirePrecision::Int8
             : WirePrecision::Fp32;
}

std::string_view precision_name(WirePrecision precision) {
  return precision == WirePrecision::Int8 ? "int8" : "fp32";
}

float quantize_int8(std::span<const float> values, std::span<std::int8_t> codes) {
  float scale = 0.0F;
  for (float x : values) scale = std::max(scale, std::fabs(x));
  if (!(scale > 0.0F) || !std::isfinite(scale)) {
    std::fill(codes.begin(), codes.end(), std::int8_t{0});
    return 0.0F;
  }
  const float factor = 127.0F / scale;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Round half away from zero with plain arithmetic (no library call, no rounding mode).
    float q = std::clamp(values[i] * factor, -127.0F, 127.0F);
    codes[i] = static_cast<std::int8_t>(q + (q >= 0.0F ? 0.5F : -0.5F));
  }
  return scale;
}

void append_embedding_entry(std::string& out, std::span<const float> values,
                            WirePrecision precision) {
  if (precision == WirePrecision::Fp32) {
    out += R"({"precision":"fp32","values":[)";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_float(out, values[i]);
    }
    out += "]}";
    return;
  }
  thread_local std::vector<std::int8_t> codes;
  codes.resize(values.size());
  float scale = quantize_int8(values, codes);
  out += R"({"precision":"int8","scale":)";
  append_float(out, scale);
  out += R"(,"values":[)";
  const CodeTexts& texts = code_texts();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i != 0) out.push_back(',');
    auto k = static_cast<std::size_t>(codes[i] + 127);
    out.append(texts.text[k].data(), texts.length[k]);
  }
  out += "]}";
}

std::size_t entry_size_hint(std::size_t dims, WirePrecision precision) {
  return 64 + dims * (precision == WirePrecision::Int8 ? 5 : 16);
}

}  // namespace zorv::embedderd
