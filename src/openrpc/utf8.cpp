/*
 * Finds or replaces malformed UTF-8. Both public functions walk the text with scan_at, which
 * measures one sequence at a time and reports a length of at least 1, so the loops move forward
 * even on bad bytes.
 */
#include "openrpc/utf8.h"

#include <cstdint>

namespace zorv::openrpc {
namespace {

struct Scan {
  std::size_t len;  // bytes of the sequence at the index, or of its longest valid prefix
  bool valid;       // a whole, valid sequence
  bool cut_at_end;  // a valid prefix that the end of the text cuts off
};

Scan scan_at(std::string_view s, std::size_t i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {1, true, false};
  std::size_t need = 0;
  // Bounds for the second byte, narrowed below to shut out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4). ED A0 80 thus fails at A0 with length 1.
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
    // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence.
    return {1, false, false};
  }
  std::size_t k = 1;
  while (k < need && i + k < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++k;
  }
  // E2 82 at the end of the text gives length 2, cut off; E2 82 41 gives length 2, invalid, and
  // the 41 is scanned afresh.
  return {k, k == need, k < need && i + k == s.size()};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Scan s = scan_at(text, i);
    if (s.valid) {
      i += s.len;
      continue;
    }
    if (s.cut_at_end) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(s.len) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Scan s = scan_at(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.len));
    } else {
      // One mark per scanned piece, not per byte: E2 82 41 becomes U+FFFD and "A".
      out += "\xEF\xBF\xBD";
    }
    i += s.len;
  }
  return out;
}

}  // namespace zorv::openrpc
