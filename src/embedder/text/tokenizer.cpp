#include "embedder/text/tokenizer.h"

#include <utf8proc.h>

#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "embedder/text/stemmer.h"
#include "embedder/text/stop_words.h"

namespace zorv::embedder::text {
namespace {

bool is_apostrophe(char32_t c) {
  return c == U'\'' || c == U'\u2019' || c == U'\u02BC';
}

// Scripts whose combining marks are accents that searchers leave out: Latin (with IPA and the
// extended blocks), Greek, Cyrillic, Armenian.
bool drops_accents(char32_t base) {
  return base < 0x0590 || (base >= 0x1D00 && base < 0x2000) || (base >= 0x2C60 && base < 0x2C80) ||
         (base >= 0xA640 && base < 0xA800) || (base >= 0xAB30 && base < 0xAB70);
}

// Characters that are each a word of their own: ideographs and Hiragana.
bool is_single_char_word(char32_t c) {
  return (c >= 0x3040 && c < 0x30A0) || (c >= 0x3400 && c < 0x4DC0) ||
         (c >= 0x4E00 && c < 0xA000) || (c >= 0xF900 && c < 0xFB00) ||
         (c >= 0x20000 && c < 0x32000);
}

enum class CharClass { kSeparator, kWord, kMark };

CharClass classify(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::kWord;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return CharClass::kMark;
    default:
      return CharClass::kSeparator;
  }
}

// Collects words, dropping the ones that grow past kMaxTermBytes.
class WordSink {
 public:
  explicit WordSink(std::vector<std::string>& out) : out_(out) {}

  bool in_word() const { return !word_.empty() || too_long_; }

  void append(char c) {
    if (too_long_) return;
    if (word_.size() >= kMaxTermBytes) {
      too_long_ = true;
      word_.clear();
      return;
    }
    word_ += c;
  }

  void append_code_point(char32_t c) {
    utf8proc_uint8_t bytes[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
    for (utf8proc_ssize_t i = 0; i < n; ++i) append(static_cast<char>(bytes[i]));
  }

  void end_word() {
    if (!word_.empty()) out_.push_back(std::move(word_));
    word_.clear();
    too_long_ = false;
  }

 private:
  std::vector<std::string>& out_;
  std::string word_;
  bool too_long_ = false;
};

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII text needs no Unicode tables: folding is lower-casing. Gives exactly what the general
// path gives for the same text.
void split_ascii(std::string_view text, std::vector<std::string>& out) {
  WordSink sink(out);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_word_char(c)) {
      sink.append(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (c == '\'' && sink.in_word() && i + 1 < text.size() &&
               is_ascii_word_char(text[i + 1])) {
      // An apostrophe inside a word joins its two halves.
    } else {
      sink.end_word();
    }
  }
  sink.end_word();
}

// The code points of `text` (valid UTF-8) case folded, compatibility decomposed and without
// default-ignorable characters; nullopt when utf8proc fails (out of memory).
std::optional<std::vector<utf8proc_int32_t>> decompose_folded(std::string_view text) {
  const auto options = static_cast<utf8proc_option_t>(
      UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  // A decomposition is usually no longer than the byte count; utf8proc says how long it is when
  // it is, and the second call then fits.
  std::vector<utf8proc_int32_t> points(text.size() + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const utf8proc_ssize_t n = utf8proc_decompose(
        bytes, length, points.data(), static_cast<utf8proc_ssize_t>(points.size()), options);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) <= points.size()) {
      points.resize(static_cast<std::size_t>(n));
      return points;
    }
    points.resize(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void split_unicode(std::string_view text, std::vector<std::string>& out) {
  auto decomposed = decompose_folded(text);
  if (!decomposed) return;
  std::vector<utf8proc_int32_t>& points = *decomposed;

  // Accents off the letters of the scripts that drop them, then back to composed form (NFKC).
  std::size_t kept = 0;
  char32_t base = 0;
  for (const utf8proc_int32_t p : points) {
    const auto c = static_cast<char32_t>(p);
    if (classify(c) == CharClass::kMark) {
      if (drops_accents(base)) continue;
    } else {
      base = c;
    }
    points[kept++] = p;
  }
  const utf8proc_ssize_t composed =
      utf8proc_normalize_utf32(points.data(), static_cast<utf8proc_ssize_t>(kept),
                               static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (composed < 0) return;
  points.resize(static_cast<std::size_t>(composed));

  WordSink sink(out);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto c = static_cast<char32_t>(points[i]);
    if (is_apostrophe(c)) {
      const bool joins = sink.in_word() && i + 1 < points.size() &&
                         classify(static_cast<char32_t>(points[i + 1])) == CharClass::kWord;
      if (!joins) sink.end_word();
      continue;
    }
    if (is_single_char_word(c)) {
      sink.end_word();
      sink.append_code_point(c);
      sink.end_word();
      continue;
    }
    const CharClass cls = classify(c);
    if (cls == CharClass::kWord || (cls == CharClass::kMark && sink.in_word())) {
      sink.append_code_point(c);
    } else {
      sink.end_word();
    }
  }
  sink.end_word();
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> fold_words(std::string_view text) {
  std::vector<std::string> words;
  if (is_ascii(text)) {
    split_ascii(text, words);
  } else if (utf8::is_valid(text)) {
    split_unicode(text, words);
  } else {
    split_unicode(utf8::lossy(text), words);
  }
  return words;
}

std::vector<std::string> document_terms(std::string_view text) {
  std::vector<std::string> terms = fold_words(text);
  for (std::string& term : terms) term = stem_english(term);
  return terms;
}

QueryTerms analyze_query(std::string_view text) {
  std::vector<std::string> words = fold_words(text);
  QueryTerms q;
  for (std::string& word : words) {
    auto& kind = is_stop_word(word) ? q.stop_terms : q.terms;
    if (kind.size() < kMaxQueryTerms) kind.push_back(std::move(word));
  }
  if (q.terms.empty()) std::swap(q.terms, q.stop_terms);  // only stop words: they are the query
  q.words = q.terms;
  for (std::string& term : q.terms) term = stem_english(term);
  for (std::string& term : q.stop_terms) term = stem_english(term);
  return q;
}

std::vector<std::string> query_terms(std::string_view text) {
  return std::move(analyze_query(text).terms);
}

}  // namespace zorv::embedder::text
