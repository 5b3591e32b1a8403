#include "embedderd/text_words.h"

#include <array>
#include <string_view>

#include "base/utf8.h"

namespace zorv::embedderd {
namespace {

// Base letters of U+0100..U+017F (Latin Extended-A); '?' marks the ligatures and letters without
// an ASCII base, which are only lower-cased.
constexpr std::string_view kLatinExtendedA =
    "aaaaaacccccccc"
    "ddddeeeeeeeeee"
    "gggggggghhhhii"
    "iiiiiiii??jjkk"
    "klllllllllln"
    "nnnnnn??oooooo"
    "??rrrrrrssssss"
    "sstttttt"
    "uuuuuuuuuuuuww"
    "yyyzzzzzzs";
static_assert(kLatinExtendedA.size() == 128);

// Base letters of U+00C0..U+00FF; '?' keeps the (lower-cased) letter, '.' is a separator.
constexpr std::string_view kLatin1 =
    "aaaaaa?ceeeeiiii"
    "?nooooo.ouuuuy??"
    "aaaaaa?ceeeeiiii"
    "?nooooo.ouuuuy?y";
static_assert(kLatin1.size() == 64);

bool is_separator_range(char32_t cp) {
  return (cp >= 0x2000 && cp <= 0x2BFF)     // punctuation, symbols, arrows, shapes
         || (cp >= 0x2E00 && cp <= 0x2E7F)  // supplemental punctuation
         || (cp >= 0x3000 && cp <= 0x303F)  // CJK punctuation and ideographic space
         || (cp >= 0xFE10 && cp <= 0xFE1F) || (cp >= 0xFE30 && cp <= 0xFE6F) || cp == 0xFEFF ||
         (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
         (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) ||
         (cp >= 0xFFF0 && cp <= 0xFFFF) || (cp >= 0x1F000 && cp <= 0x1FAFF);  // emoji
}

}  // namespace

char32_t normalize_code_point(char32_t cp) {
  if (cp < 0x80) {
    if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return cp;
    return 0;
  }
  if (cp < 0xC0) return (cp == 0xAA || cp == 0xB5 || cp == 0xBA) ? cp : 0;
  if (cp < 0x100) {
    char base = kLatin1[cp - 0xC0];
    if (base == '.') return 0;
    if (base != '?') return static_cast<char32_t>(base);
    return (cp < 0xE0 && cp != 0xDF) ? cp + 0x20 : cp;
  }
  if (cp < 0x180) {
    char base = kLatinExtendedA[cp - 0x100];
    if (base != '?') return static_cast<char32_t>(base);
    return cp | 1U;  // the ligatures sit in upper/lower pairs at even/odd code points
  }
  if (cp >= 0x391 && cp <= 0x3A9) return cp + 0x20;  // Greek capitals
  if (cp == 0x3C2) return 0x3C3;                     // final sigma
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;  // Cyrillic capitals
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  return is_separator_range(cp) ? 0 : cp;
}

void split_words(std::string_view text, WordList& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      // ASCII fast path.
      if (b >= 'a' && b <= 'z') {
        out.push_unit(b);
      } else if (b >= 'A' && b <= 'Z') {
        out.push_unit(static_cast<char32_t>(b + ('a' - 'A')));
      } else if (b >= '0' && b <= '9') {
        out.push_unit(b);
      } else {
        out.end_word();
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = utf8::decode(text, i, cp);
    if (len == 0) {
      out.end_word();
      ++i;
      continue;
    }
    char32_t norm = normalize_code_point(cp);
    if (norm == 0) {
      out.end_word();
    } else {
      out.push_unit(norm);
    }
    i += len;
  }
  out.end_word();
}

}  // namespace zorv::embedderd
