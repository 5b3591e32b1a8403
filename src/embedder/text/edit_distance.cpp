/*
 * Generates the one-character deletions of a term and tests whether two terms are exactly one edit
 * apart. Both work on whole characters, an invalid byte counting as one. The test compares bytes
 * directly when both terms are ASCII and decodes both otherwise, so that changing a multi-byte
 * character is still a single edit.
 */
#include "embedder/text/edit_distance.h"

#include <algorithm>

#include "base/utf8.h"

namespace zorv::embedder::text {
namespace {

std::size_t char_length(std::string_view s, std::size_t i) {
  return utf8::scan(s, i).length;
}

// The code points of `s`, an invalid byte standing for itself.
std::u32string decode_all(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = utf8::decode(s, i, c);
    if (n == 0) {
      // Values from 0x110000 up lie beyond Unicode, so the invalid byte 0xE9 becomes 0x1100E9 and
      // cannot equal a real "é".
      c = 0x110000 + static_cast<unsigned char>(s[i]);
      n = 1;
    }
    out += c;
    i += n;
  }
  return out;
}

template <class Str>
bool within_one_edit_of(const Str& a, const Str& b) {
  // With the longer string first, a length difference can only mean a deletion from a.
  if (a.size() < b.size()) return within_one_edit_of(b, a);
  if (a.size() - b.size() > 1) return false;
  std::size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  // For "frainc" and "franc", i stops at 3; skipping the "i" leaves "nc" on both sides.
  if (a.size() != b.size()) {  // one deletion from a at i
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end(),
                      b.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Must come before the tail checks, which would otherwise start past the end.
  if (i == a.size()) return false;  // equal
  const auto tail_equal = [&](std::size_t from) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
  };
  if (tail_equal(i + 1)) return true;  // substitution at i
  // For "franc" and "fracn", i is 3, the two letters match crosswise and the tail from 5 is empty.
  // The bound on i + 1 guards the reads.
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && tail_equal(i + 2);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::size_t code_point_count(std::string_view term) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < term.size(); i += char_length(term, i)) ++count;
  return count;
}

std::vector<std::string> one_char_deletions(std::string_view term) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < term.size();) {
    const std::size_t n = char_length(term, i);
    std::string d;
    d.reserve(term.size() - n);
    d.append(term.substr(0, i));
    d.append(term.substr(i + n));
    // Deleting either of two equal neighbours gives the same term.
    if (out.empty() || out.back() != d) out.push_back(std::move(d));
    i += n;
  }
  return out;
}

bool within_one_edit(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return within_one_edit_of(a, b);
  return within_one_edit_of(decode_all(a), decode_all(b));
}

}  // namespace zorv::embedder::text
