#pragma once
// The one UTF-8 decoder of the project: strict (no overlong forms, surrogates or values past
// U+10FFFF), used for validation, for cutting texts on character boundaries and for splitting
// words.

#include <cstddef>
#include <string_view>

namespace zorv::utf8 {

// Decodes the code point that starts at s[i] (i < s.size()); returns its length in bytes, or 0
// when the bytes there are not valid UTF-8 (`cp` is then unspecified).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// True when every byte of `s` belongs to a valid sequence.
bool is_valid(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a valid
// multi-byte sequence (an invalid byte counts as one character).
std::string_view prefix(std::string_view s, std::size_t max_bytes);

}  // namespace zorv::utf8
