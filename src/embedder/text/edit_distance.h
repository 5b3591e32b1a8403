#pragma once
// One-edit neighbourhoods of terms, counted in code points: the deletions that generate
// candidates, and the check that two terms are within one insertion, deletion, substitution or
// transposition of adjacent characters (Damerau-Levenshtein distance, optimal string alignment).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::embedder::text {

// The number of code points of `term` (an invalid byte counts as one).
std::size_t code_point_count(std::string_view term);

// `term` with each one of its code points deleted in turn, duplicates removed ("hello" ->
// "ello", "hllo", "helo", "hell").
std::vector<std::string> one_char_deletions(std::string_view term);

// True when `a` and `b` differ by exactly one edit (equal terms are not).
bool within_one_edit(std::string_view a, std::string_view b);

}  // namespace zorv::embedder::text
