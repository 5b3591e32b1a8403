#include "embedderd/embedding_answer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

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

WirePrecision wire_precision(protocol::QualityLevel quality) {
  return protocol::quality_precision(quality) == protocol::VectorPrecision::Int8
             ? WirePrecision::Int8
             : WirePrecision::Fp32;
}

std::string_view precision_name(WirePrecision precision) {
  return precision == WirePrecision::Int8 ? "int8" : "fp32";
}

float quantize_int8(std::span<const float> values, std::span<std::int8_t> codes) {
  // Branch-free loops over independent lanes, so that the compiler vectorises them.
  constexpr std::size_t kLanes = 8;
  std::array<float, kLanes> lane_max{};
  std::size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      float a = std::fabs(values[i + j]);
      lane_max[j] = a > lane_max[j] ? a : lane_max[j];
    }
  }
  float scale = 0.0F;
  for (float m : lane_max) scale = std::max(scale, m);
  for (; i < values.size(); ++i) scale = std::max(scale, std::fabs(values[i]));
  if (!(scale > 0.0F) || !std::isfinite(scale)) {
    std::fill(codes.begin(), codes.end(), std::int8_t{0});
    return 0.0F;
  }
  const float factor = 127.0F / scale;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Round half away from zero with plain arithmetic (no library call, no rounding mode).
    float q = std::clamp(values[k] * factor, -127.0F, 127.0F);
    codes[k] = static_cast<std::int8_t>(static_cast<int>(q + std::copysign(0.5F, q)));
  }
  return scale;
}

void append_embedding_entry(std::string& out, std::span<const float> values,
                            WirePrecision precision) {
  // Numbers are written straight into spare room at the end of `out` (at most 16 bytes per
  // float, 5 per code, 64 for the rest), which is then cut to what was used.
  constexpr std::string_view kFloatHead = R"({"precision":"fp32","values":[)";
  constexpr std::string_view kInt8Head = R"({"precision":"int8","scale":)";
  constexpr std::string_view kValues = R"(,"values":[)";
  const std::size_t old_size = out.size();
  out.resize(old_size + entry_size_hint(values.size(), precision));
  char* p = out.data() + old_size;
  char* const limit = out.data() + out.size();
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };

  if (precision == WirePrecision::Fp32) {
    put(kFloatHead);
    // The components of a short text take few distinct values (a handful of feature weights
    // times one norm), so a small cache of formatted values saves most of the formatting.
    struct Formatted {
      std::uint32_t bits = 0;  // +0.0 is never looked up: it is written directly
      std::uint8_t length = 0;
      std::array<char, 16> text{};
    };
    std::array<Formatted, 64> cache{};
    for (float x : values) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &x, sizeof bits);
      Formatted& slot = cache[(bits ^ (bits >> 13)) & 63U];
      if (bits == 0) {
        *p++ = '0';
      } else if (slot.bits == bits) {
        std::memcpy(p, slot.text.data(), slot.text.size());
        p += slot.length;
      } else if (std::isfinite(x)) {
        char* end = std::to_chars(p, limit, x).ptr;
        slot.bits = bits;
        slot.length = static_cast<std::uint8_t>(end - p);
        std::memcpy(slot.text.data(), p, slot.length);
        p = end;
      } else {
        put("null");
      }
      *p++ = ',';
    }
  } else {
    thread_local std::vector<std::int8_t> codes;
    codes.resize(values.size());
    float scale = quantize_int8(values, codes);
    put(kInt8Head);
    p = std::to_chars(p, limit, scale).ptr;
    put(kValues);
    const CodeTexts& texts = code_texts();
    for (std::int8_t code : codes) {
      auto k = static_cast<std::size_t>(code + 127);
      std::memcpy(p, texts.text[k].data(), 4);  // fixed-size copy; only length[k] bytes count
      p += texts.length[k];
      *p++ = ',';
    }
  }
  if (!values.empty()) --p;  // the last comma
  put("]}");
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::size_t entry_size_hint(std::size_t dims, WirePrecision precision) {
  return 64 + dims * (precision == WirePrecision::Int8 ? 5 : 16);
}

}  // namespace zorv::embedderd
