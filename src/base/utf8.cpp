/*
 * Walks byte strings as UTF-8. One scan of lead and continuation bytes decides what a valid
 * sequence is, and decoding, validation, fault messages, replacement, cutting and trimming all
 * build on it, so they agree with each other. The functions keep no state; their loops advance by
 * the length the scan reports, or by one byte where decoding failed.
 */
#include "base/utf8.h"

#include <cstdint>

namespace zorv::utf8 {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

Sequence scan(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {1, true, false};
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
  // U+10FFFF (F4); later bytes are plain continuation bytes.
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence; the length of 1 lets callers step over them.
    return {1, false, false};
  }
  std::size_t k = 1;
  while (k < need && i + k < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++k;
  }
  // E2 82 at the end of the text gives {2, false, true}; E2 82 followed by "x" gives {2, false,
  // false}.
  return {k, k == need, k < need && i + k == s.size()};
}

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const Sequence seq = scan(s, i);
  if (!seq.valid) return 0;
  // Indexed by length: the lead byte's bits that belong to the code point. E2 82 AC builds up as
  // 0x2, 0x82, 0x20AC.
  constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = static_cast<unsigned char>(s[i]) & kLeadMask[seq.length];
  for (std::size_t k = 1; k < seq.length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
  }
  return seq.length;
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = scan(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::optional<std::string> error_message(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = scan(s, i);
    if (seq.valid) {
      i += seq.length;
      continue;
    }
    if (seq.cut_at_end) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(seq.length) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = scan(s, i);
    if (seq.valid) {
      out.append(s.substr(i, seq.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

std::string_view prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < max_bytes) {
    char32_t cp = 0;
    std::size_t len = decode(s, end, cp);
    if (len == 0) len = 1;
    // A character that would cross the limit is left out whole.
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode(text, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  // Marks the end of the last character that is not space, so inner spaces stay and a text of
  // spaces gives an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    // The 0 matters: decode leaves it untouched on an invalid byte, and 0 is not a space.
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    if (len == 0) len = 1;  // an invalid byte is not space
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zorv::utf8
