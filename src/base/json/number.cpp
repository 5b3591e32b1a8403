#include "base/json/number.h"

#include <fast_float/fast_float.h>

#include <cmath>

namespace zorv::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<Number> read_number(std::string_view token) {
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  const char* const begin = token.data();
  const char* const end = begin + token.size();
  const char* p = begin;

  // The grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || !is_digit(*p)) return std::nullopt;
  const char* const digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  const char* const digits_end = p;
  bool integer = true;
  const char* fraction = nullptr;
  if (p != end && *p == '.') {
    integer = false;
    ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
    fraction = p;
    while (p != end && is_digit(*p)) ++p;
  }
  const char* const fraction_end = p;
  bool exponent = false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    integer = false;
    exponent = true;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end) return std::nullopt;

  Number out;
  if (integer) {
    // Integers read as 64-bit integers when they fit (unsigned without a sign, signed with one),
    // as the JSON library does; larger ones fall through to the double below.
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (const char* d = digits; d != digits_end; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (fits && !negative) {
      out.kind = Number::Kind::Unsigned;
      out.unsigned_value = magnitude;
      out.value = static_cast<double>(magnitude);
      return out;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
    if (fits && magnitude <= kMinMagnitude) {
      out.kind = Number::Kind::Signed;
      out.signed_value =
          magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
      out.value = static_cast<double>(out.signed_value);
      return out;
    }
  }
  if (fraction != nullptr && !exponent) {
    // A plain decimal such as 0.123456 with few digits: its digits as one integer below 2^53 and
    // a power of ten up to 10^22 are both exact doubles, so one division rounds correctly and
    // gives the double the general conversion below gives, without reading the text again.
    constexpr std::size_t kMaxDigits = 15;  // 10^15 < 2^53
    const auto whole = static_cast<std::size_t>(digits_end - digits);
    const auto decimals = static_cast<std::size_t>(fraction_end - fraction);
    if (whole + decimals <= kMaxDigits) {
      static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      std::uint64_t mantissa = 0;
      for (const char* d = digits; d != digits_end; ++d) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*d - '0');
      }
      for (const char* d = fraction; d != fraction_end; ++d) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*d - '0');
      }
      const double magnitude = static_cast<double>(mantissa) / kPowers[decimals];
      out.kind = Number::Kind::Float;
      out.value = negative ? -magnitude : magnitude;
      return out;
    }
  }
  double value = 0;
  auto parsed = fast_float::from_chars(begin, end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value)) return std::nullopt;
  out.kind = Number::Kind::Float;
  out.value = value;
  return out;
}

}  // namespace zorv::json
