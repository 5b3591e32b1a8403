#pragma once
// The one UTF-8 decoder of the project: strict (no overlong forms, surrogates or values past
// U+10FFFF), used for validation with the position of the first fault, for cutting texts on
// character boundaries, for replacing what is not UTF-8 and for splitting words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::utf8 {

// What starts at one position of a text.
struct Sequence {
  std::size_t length = 0;   // bytes of the whole sequence, or of its longest valid prefix (>= 1)
  bool valid = false;       // a whole, valid sequence
  bool cut_at_end = false;  // a valid prefix that the end of the text cuts off
};

// Reads the sequence that starts at s[i] (i < s.size()).
Sequence scan(std::string_view s, std::size_t i);

// Decodes the code point that starts at s[i] (i < s.size()); returns its length in bytes, or 0
// when the bytes there are not valid UTF-8 (`cp` is then unspecified).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// True when every byte of `s` belongs to a valid sequence.
bool is_valid(std::string_view s);

// Why `s` is not valid UTF-8, with the byte position: "invalid utf-8 sequence of 1 bytes from
// index 3", "incomplete utf-8 byte sequence from index 7"; nullopt when it is valid.
std::optional<std::string> error_message(std::string_view s);

// `s` with every invalid sequence (its longest valid prefix, or one byte) replaced by U+FFFD.
std::string lossy(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a valid
// multi-byte sequence (an invalid byte counts as one character).
std::string_view prefix(std::string_view s, std::size_t max_bytes);

// `text` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

}  // namespace zorv::utf8
