#pragma once
// English stemming with the Snowball algorithm (libstemmer). A Snowball stemmer object keeps
// state between calls and is not thread-safe, so each thread has its own, made on first use.

#include <string>
#include <string_view>

namespace zorv::embedder::text {

// The Snowball English stem of `word` (case folded UTF-8): "running" -> "run", "capital" ->
// "capit". The word itself when no stemmer could be made.
std::string stem_english(std::string_view word);

}  // namespace zorv::embedder::text
