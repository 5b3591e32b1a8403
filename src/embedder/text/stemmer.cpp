/*
 * Stems a word with the calling thread's own libstemmer object and falls back to a copy of the
 * word whenever no stem can be had, so callers need no error path.
 */
#include "embedder/text/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <memory>

namespace zorv::embedder::text {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

sb_stemmer* thread_stemmer() {
  // Null when libstemmer could not make one (out of memory): words then stay unstemmed.
  thread_local const std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(
      sb_stemmer_new("english", "UTF_8"));
  return stemmer.get();
}

}  // namespace

std::string stem_english(std::string_view word) {
  sb_stemmer* stemmer = thread_stemmer();
  // libstemmer takes the length as an int, so a longer word would not survive the cast below.
  if (stemmer == nullptr || word.empty() || word.size() > INT_MAX) return std::string(word);
  const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                          static_cast<int>(word.size()));
  if (stem == nullptr) return std::string(word);
  // The stem lies in a buffer of the stemmer that its next call overwrites, so it is copied out
  // here.
  return std::string(reinterpret_cast<const char*>(stem),
                     static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

}  // namespace zorv::embedder::text
